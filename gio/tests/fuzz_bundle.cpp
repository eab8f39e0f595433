// Sanitizer-built fuzz driver for the bundle reader: random bytes and mutations of bundles made
// by the builder (plain and byte-swapped, with directories, compressed and empty resources) go
// through the structure check; whatever passes is walked with and without a prefix, and every
// resource found is looked up, checked and read through GIO, for a bounded time. GLib
// criticals and warnings abort, so a bundle that gets past the check yet upsets GIO fails.
// Usage: fuzz_bundle [--seconds N] [--seed S]
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bundle-reader.h"
#include "fuzz_options.hpp"
#include "resource-description.h"

using ByteVec = std::vector<guint8>;

namespace {

// Builds a few small bundles, checks that they open unchanged, and then feeds altered copies and
// random bytes to the reader until the time or the run limit is reached. corpus makes the seeds
// through bundle and resource, mutate edits a copy of one, and exercise drives the reader over the
// result. Lengths, flags and messages are added to sink, whose last digit is printed at the end. A
// failure shows as an abort or a sanitizer stop, or as exit status 1 when a seed is refused.
std::size_t sink = 0;  // keeps the work observable

// Fills an entry the way the description parser does: size is the uncompressed length, and plain
// content carries one zero byte more. filename stays empty because resource_table_build does not
// read it.
ResourceFile resource(const std::string& key, const std::string& data, bool compressed) {
    ResourceFile file;
    file.key = key;
    file.size = static_cast<guint32>(data.size());
    if (compressed) {
        uLongf length = compressBound(data.size());
        std::string out(length, '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                  reinterpret_cast<const Bytef*>(data.data()), data.size(), 9);
        // compress2 has replaced the capacity in length with the real stream length; the rest of
        // the buffer is not part of the stream.
        out.resize(length);
        file.content = g_bytes_new(out.data(), out.size());
        file.flags = kResourceFlagCompressed;
    } else {
        // The extra byte is the terminator that c_str() guarantees, so empty data is stored as one
        // zero byte.
        file.content = g_bytes_new(data.c_str(), data.size() + 1);
    }
    return file;
}

ByteVec bundle(const std::vector<std::pair<std::string, std::string>>& entries, bool byteswap) {
    FileTable files;
    int n = 0;
    // Compresses the third entry of a list, then the sixth and so on. A one-entry list stays
    // plain, while the second shape below gets its long text compressed.
    for (const auto& [key, data] : entries) files.add(resource(key, data, n++ % 3 == 2));
    g_autoptr(GvdbTable) table = resource_table_build(files);
    g_autoptr(GBytes) bytes = gvdb_table_get_contents(table, byteswap, nullptr);
    gsize size = 0;
    const auto* data = static_cast<const guint8*>(g_bytes_get_data(bytes, &size));
    // Copies the bytes out, since the GBytes is released on return.
    return ByteVec(data, data + size);
}

std::vector<ByteVec> corpus() {
    // 200 lines of 7 bytes make 1400 bytes, which repeat every nine lines and so compress well.
    std::string big;
    for (int i = 0; i < 200; i++) big += "line " + std::to_string(i % 9) + "\n";
    // The icon entry gives its length, 6, because it contains a zero byte at which a plain literal
    // would be cut.
    const std::vector<std::pair<std::string, std::string>> shapes[] = {
        {{"/x", "abc"}},
        {{"/a/x", "1"}, {"/a/y", "22"}, {"/a/b/z", big}, {"/top", ""}},
        {{"/org/example/app/ui/main.ui", big},
         {"/org/example/app/style.css", "a{}"},
         {"/org/example/app/icons/16/x.png", std::string("\x89PNG\0\1", 6)},
         {"/org/other/readme", "hello"},
         {"/org/example/app/empty", ""}},
    };
    std::vector<ByteVec> out;
    for (const auto& shape : shapes) {
        out.push_back(bundle(shape, false));
        out.push_back(bundle(shape, true));
    }
    return out;
}

// Opens one input and, if it is accepted, uses it the way a reader would. A refused input is an
// ordinary result and only adds its message length to sink.
void exercise(const ByteVec& input) {
    g_autoptr(GBytes) bytes = g_bytes_new(input.data(), input.size());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GResource) resource = bundle_open_checked(bytes, &error);
    if (!resource) {
        sink += strlen(error->message);
        return;
    }
    std::vector<std::string> paths;
    auto collect = [&](const char* path, gsize size, guint32 flags) {
        paths.emplace_back(path);
        sink += size + flags;
    };
    auto enumerate_failed = [](const GError* e) { sink += strlen(e->message); };
    g_autoptr(GError) walk_error = nullptr;
    sink += bundle_walk(resource, nullptr, collect, enumerate_failed, &walk_error);
    if (!paths.empty()) {
        // Half of the last path can end inside a name as well as at a slash: "/a/b/z" gives "/a/",
        // "/top" gives "/t".
        const std::string prefix = paths.back().substr(0, paths.back().size() / 2);
        std::vector<std::string> all;
        // collect appends to paths, so the full list is set aside during the second walk and
        // swapped back afterwards. What the prefix walk finds only counts towards sink, and the
        // loop below reads the full list.
        all.swap(paths);
        g_autoptr(GError) prefix_error = nullptr;
        sink += bundle_walk(resource, prefix.c_str(), collect, enumerate_failed, &prefix_error);
        paths.swap(all);
    }
    for (const std::string& path : paths) {
        g_autoptr(GError) data_error = nullptr;
        // Has to come before the lookup: a resource whose data is refused is skipped and does not
        // reach GIO.
        if (!bundle_check_resource_data(resource, path.c_str(), &data_error)) {
            sink += strlen(data_error->message);
            continue;
        }
        gsize size = 0;
        guint32 flags = 0;
        g_resource_get_info(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size, &flags,
                            nullptr);
        g_autoptr(GBytes) data =
            g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        // GIO reports the sizes of a byte-swapped bundle unswapped; only plain ones compare.
        const bool byteswapped = input[0] == 'r';
        if (data && !byteswapped && g_bytes_get_size(data) != size) {
            std::fprintf(stderr, "%s: %zu bytes read, %zu recorded\n", path.c_str(),
                         g_bytes_get_size(data), size);
            std::abort();
        }
        sink += data ? g_bytes_get_size(data) : 0;
    }
    // Fixed paths cover the root, directories of two of the seeds and a plain resource. In most
    // inputs some of them do not exist, and a null list counts as 0.
    for (const char* path : {"/", "/a/", "/x", "/org/example/app/"}) {
        g_auto(GStrv) children =
            g_resource_enumerate_children(resource, path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        sink += children ? g_strv_length(children) : 0;
    }
}

// Writes the value little-endian whatever the host, as GVDB stores its fields. A write that would
// pass the end is dropped whole.
void put_u32(ByteVec& v, gsize at, guint32 value) {
    if (at + 4 > v.size()) return;
    value = GUINT32_TO_LE(value);
    memcpy(v.data() + at, &value, 4);
}

// Works on its own copy, so the seed stays intact. The one to three edits build on each other, and
// a truncation can leave nothing, which is why the cases test the size again.
ByteVec mutate(ByteVec v, std::mt19937_64& rng) {
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
        switch (rng() % 7) {
            case 0:  // flip a bit
                if (!v.empty()) v[rng() % v.size()] ^= static_cast<guint8>(1u << (rng() % 8));
                break;
            case 1:  // random byte
                if (!v.empty()) v[rng() % v.size()] = static_cast<guint8>(rng());
                break;
            case 2:  // truncate
                if (!v.empty()) v.resize(rng() % v.size());
                break;
            case 3:  // insert bytes
                // Inserts one to eight copies of a single byte value, which shifts what follows
                // and breaks its alignment.
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(v.empty() ? 0 : rng() % v.size()),
                         1 + rng() % 8, static_cast<guint8>(rng()));
                break;
            case 4:  // erase bytes
                // With more than 4 bytes, at is at most size - 5, so erasing up to 4 bytes from
                // there stays inside the vector and leaves at least one.
                if (v.size() > 4) {
                    const auto at = rng() % (v.size() - 4);
                    v.erase(v.begin() + static_cast<std::ptrdiff_t>(at),
                            v.begin() + static_cast<std::ptrdiff_t>(at + 1 + rng() % 4));
                }
                break;
            case 5:  // a field at a 4-byte boundary set to a small index, a border or all ones
                if (v.size() >= 4) {
                    static const guint32 values[] = {0, 1, 2, 3, 4, 5, 8, 0xffff, 0xffffffffu};
                    // Picks a whole word: for 10 bytes there are two, at 0 and 4, and the last 2
                    // bytes are left out.
                    const gsize at = 4 * (rng() % (v.size() / 4));
                    put_u32(v, at,
                            rng() % 2 ? values[rng() % G_N_ELEMENTS(values)]
                                      : static_cast<guint32>(v.size() - rng() % 16));
                }
                break;
            case 6:  // one 4-byte word copied over another: indexes, pointers and hashes move
                if (v.size() >= 8) {
                    const gsize from = 4 * (rng() % (v.size() / 4));
                    const gsize to = 4 * (rng() % (v.size() / 4));
                    // Both picks may be the same word, which memmove allows and memcpy does not.
                    memmove(v.data() + to, v.data() + from, 4);
                }
                break;
        }
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = support::testing::parse_fuzz_options(argc, argv);
    if (!options) return 2;
    // Set before the first bundle is opened, so the seeds are held to the same standard as the
    // mutated inputs.
    g_log_set_always_fatal(
        static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    std::mt19937_64 rng(options->seed);
    const std::vector<ByteVec> seeds = corpus();
    for (const ByteVec& v : seeds) {
        g_autoptr(GBytes) bytes = g_bytes_new(v.data(), v.size());
        g_autoptr(GError) error = nullptr;
        g_autoptr(GResource) resource = bundle_open_checked(bytes, &error);
        // Unedited seeds must open. Otherwise the mutations would start from refused files and
        // hardly get past the check.
        if (!resource) {
            std::fprintf(stderr, "a bundle made by the builder is refused: %s\n", error->message);
            return 1;
        }
        exercise(v);
    }

    const auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options->seconds);
    std::uint64_t runs = 0;
    std::uint64_t opened = 0;
    // The clock is read before each input, so the last one may run past the limit; the count
    // bounds the loop as well.
    while (std::chrono::steady_clock::now() < end && runs < 50000000) {
        ByteVec input;
        // One input in 16 is random, 0 to 255 bytes long; the others are edited seeds.
        if (runs % 16 == 0) {
            input.resize(rng() % 256);
            for (auto& b : input) b = static_cast<guint8>(rng());
            // 24 bytes is a complete header. Signature and the zero at offset 8 are set, while the
            // root table's position stays random.
            if (input.size() >= 24 && rng() % 2) {  // a signature gets past the header check
                memcpy(input.data(), "GVariant", 8);
                put_u32(input, 8, 0);
            }
        } else {
            input = mutate(seeds[rng() % seeds.size()], rng);
        }
        g_autoptr(GBytes) bytes = g_bytes_new(input.data(), input.size());
        // Opened here just for the count; exercise opens the same bytes again by itself.
        g_autoptr(GResource) resource = bundle_open_checked(bytes, nullptr);
        opened += resource != nullptr;
        exercise(input);
        ++runs;
    }
    std::printf("%llu inputs, %llu opened as bundles (%zu)\n",
                static_cast<unsigned long long>(runs), static_cast<unsigned long long>(opened),
                sink % 10);
    return 0;
}
