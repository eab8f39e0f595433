// Time from the start of the checks to the selected pair, for our agent and for an independent
// one (python3-aioice, which checks every 20 ms) in the same run, inside a network namespace made
// here (run as root). Host candidates only, 1, 4 or 16 on each side, both roles; the median of 20
// runs per line. Our time is taken apart from the datagrams our side sends and receives: when
// our first request left, when our nominating one left after it, its round trip, and our
// selection after its answer.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "aioice_peer.hpp"
#include "capi_agent_peer.hpp"
#include "netns.hpp"

namespace {

using aioice_test::AioicePeer;
using capi_peer::Peer;

struct Run {
    double ours_ms = -1;    // our selection, from our start
    double theirs_ms = -1;  // its connection, from its start
    double after_ms = 0;    // our selection minus its connection
    // Controlling only (negative when not seen): our first request from our start, our
    // nominating request from the first, that request's round trip, our selection from its answer.
    double first_ms = -1, nominate_ms = -1, round_trip_ms = -1, select_ms = -1;
};

using TransactionId = std::array<uint8_t, 12>;

// A STUN message's type and transaction id.
std::optional<std::pair<uint16_t, TransactionId>> stun_header(const uint8_t* data, size_t len) {
    static constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
    if (len < 20 || std::memcmp(data + 4, kCookie, 4) != 0) return std::nullopt;
    TransactionId id;
    std::memcpy(id.data(), data + 8, id.size());
    return std::pair{static_cast<uint16_t>((data[0] << 8) | data[1]), id};
}

bool has_use_candidate(const uint8_t* data, size_t len) {
    for (size_t at = 20; at + 4 <= len;) {
        const unsigned type = (data[at] << 8) | data[at + 1],
                       length = (data[at + 2] << 8) | data[at + 3];
        if (type == 0x0025) return true;
        at += 4 + ((length + 3) & ~3u);
    }
    return false;
}

// When our first request and our (last) nominating request left, and when its answer came.
struct Timeline {
    int64_t first_request = 0, nominating_request = 0, answer = 0;
    TransactionId nominating{};

    void note(bool sent, const uint8_t* data, size_t len) {
        const auto header = stun_header(data, len);
        if (!header) return;
        const auto [type, id] = *header;
        const int64_t at = capi_peer::now_ns();
        if (sent && type == 0x0001) {
            if (!first_request) first_request = at;
            if (has_use_candidate(data, len)) {
                nominating_request = at;
                nominating = id;
                answer = 0;
            }
        } else if (!sent && type == 0x0101 && nominating_request && id == nominating && !answer) {
            answer = at;
        }
    }
};

std::string ip_of(int k) {
    return "10.99.0." + std::to_string(k);
}

Run run_once(bool kelp_controlling, int candidates) {
    Run r;
    Peer kelp(kelp_controlling, "kelpbench", "password-of-the-kelp-bench-1");
    for (int k = 1; k <= candidates; ++k) {
        const auto local = kelp.open_udp(ip_of(k).c_str());
        // Host type preference, local preference falling by position, component 1.
        const uint32_t priority = (126u << 24) | (static_cast<uint32_t>(65535 - k) << 8) | 255u;
        kelp.add_host(KELP_TRANSPORT_TYPE_UDP, local, KELP_TCP_TYPE_NONE, priority);
    }
    AioicePeer aioice(!kelp_controlling, 0);
    auto offer = aioice.read_line(15000);
    if (!offer || !offer->contains("candidates")) return r;
    KelpCredentials* theirs = kelp_credentials_new((*offer)["ufrag"].get<std::string>().c_str(),
                                                   (*offer)["pwd"].get<std::string>().c_str());
    kelp_stream_set_remote_credentials(kelp.stream, theirs);
    kelp_credentials_free(theirs);
    for (const auto& line : (*offer)["candidates"]) {
        KelpCandidate* c = kelp_candidate_new_from_sdp_string(line.get<std::string>().c_str());
        if (c) kelp_stream_add_remote_candidate(kelp.stream, c);
        kelp_candidate_free(c);
    }
    std::vector<std::string> ours;
    size_t n = 0;
    kelp_stream_get_local_candidates(kelp.stream, &n, nullptr);
    std::vector<KelpCandidate> cands(n);
    kelp_stream_get_local_candidates(kelp.stream, &n, cands.data());
    for (auto& c : cands) {
        char* text = kelp_candidate_to_sdp_string(&c);
        ours.emplace_back(text);
        kelp_string_free(text);
        kelp_candidate_clear(&c);
    }
    aioice.send(
        {{"ufrag", "kelpbench"}, {"pwd", "password-of-the-kelp-bench-1"}, {"candidates", ours}});
    kelp_stream_end_of_local_candidates(kelp.stream);
    kelp_stream_end_of_remote_candidates(kelp.stream);
    Timeline timeline;
    kelp.watch = [&](bool sent, const uint8_t* data, size_t len) {
        timeline.note(sent, data, len);
    };
    const int64_t start = capi_peer::now_ns();

    int64_t theirs_start = 0, theirs_at = 0, ours_at = 0;
    capi_peer::drive(
        {&kelp},
        [&] {
            if (!ours_at && kelp.selected_pairs > 0) ours_at = capi_peer::now_ns();
            while (auto line = aioice.poll_line()) {
                if (line->contains("started")) theirs_start = (*line)["started"].get<int64_t>();
                if (line->contains("at")) theirs_at = (*line)["at"].get<int64_t>();
            }
            return ours_at && theirs_at;
        },
        10000);
    if (!ours_at || !theirs_at) return r;
    r.ours_ms = (ours_at - start) / 1e6;
    r.theirs_ms = (theirs_at - theirs_start) / 1e6;
    r.after_ms = (ours_at - theirs_at) / 1e6;
    if (timeline.first_request) r.first_ms = (timeline.first_request - start) / 1e6;
    if (timeline.nominating_request && timeline.answer && timeline.answer <= ours_at) {
        r.nominate_ms = (timeline.nominating_request - timeline.first_request) / 1e6;
        r.round_trip_ms = (timeline.answer - timeline.nominating_request) / 1e6;
        r.select_ms = (ours_at - timeline.answer) / 1e6;
    }
    aioice.wait(2000);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// A median in milliseconds, or "-" when no run had the value.
std::string ms(const std::vector<double>& v) {
    std::vector<double> seen;
    std::copy_if(v.begin(), v.end(), std::back_inserter(seen), [](double x) { return x >= 0; });
    if (seen.empty()) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", median(seen));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    if (auto why = netns_test::unavailable()) {
        std::fprintf(stderr, "select_bench: %s\n", why->c_str());
        return 1;
    }
    std::printf("%-12s %5s %6s %18s %18s %20s %12s %12s %12s %12s\n", "our role", "hosts", "runs",
                "ours: start->sel", "aioice: start->conn", "ours minus aioice", "first req",
                "nominating", "its rtt", "then sel");
    for (const auto& [controlling, candidates] :
         std::vector<std::pair<bool, int>>{{true, 1}, {false, 1}, {true, 4}, {true, 16}}) {
        netns_test::Namespace ns("selbench");
        bool ok = ns.ok();
        for (int k = 1; k <= candidates && ok; ++k) ok = ns.add_loopback_address(ip_of(k) + "/32");
        netns_test::Inside inside(ns);
        if (!ok || !inside.ok()) {
            std::fprintf(stderr, "select_bench: no namespace\n");
            return 1;
        }
        std::vector<double> ours, theirs, after, first, nominate, round_trip, select;
        int failed = 0;
        for (int i = 0; i < runs; ++i) {
            const Run r = run_once(controlling, candidates);
            if (r.ours_ms < 0) {
                ++failed;
                continue;
            }
            ours.push_back(r.ours_ms);
            theirs.push_back(r.theirs_ms);
            after.push_back(r.after_ms);
            first.push_back(r.first_ms);
            nominate.push_back(r.nominate_ms);
            round_trip.push_back(r.round_trip_ms);
            select.push_back(r.select_ms);
        }
        std::printf(
            "%-12s %5d %6zu %15.1f ms %15.1f ms %17.1f ms %12s %12s %12s %12s%s\n",
            controlling ? "controlling" : "controlled", candidates, ours.size(), median(ours),
            median(theirs), median(after), ms(first).c_str(), ms(nominate).c_str(),
            ms(round_trip).c_str(), ms(select).c_str(),
            failed ? (" (" + std::to_string(failed) + " runs did not connect)").c_str() : "");
    }
    return 0;
}
