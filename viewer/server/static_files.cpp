/*
 * Answers requests from a table held in memory. Steps run in a fixed order: the method is checked,
 * the target is trimmed and looked up, and the conditional headers are weighed before a body is
 * attached. Response bodies are spans over the table's bytes or the constants below, so that
 * storage must outlive the response.
 */
#include "static_files.hpp"

#include <fmt/format.h>

namespace http = boost::beast::http;

namespace viewer {

namespace {

constexpr std::string_view kNotAllowed = "This resource only supports GET and HEAD.";
constexpr std::string_view kNotFound = "Not found";

FileResponse text_response(http::status status, std::string_view body, unsigned version) {
    FileResponse res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = {body.data(), body.size()};
    // Sets Content-Length from the span's size, so it has to follow the body assignment.
    res.prepare_payload();
    return res;
}

// True when one of the comma-separated entity tags of `header` matches `tag`. "*" matches
// anything; with `weak`, a W/ tag compares by its opaque part (If-None-Match), otherwise weak
// tags never match (If-Match).
bool tag_list_matches(std::string_view header, std::string_view tag, bool weak) {
    while (!header.empty()) {
        while (!header.empty() &&
               (header.front() == ' ' || header.front() == '\t' || header.front() == ','))
            header.remove_prefix(1);
        if (header.empty()) break;
        if (header.front() == '*') return true;
        bool is_weak = false;
        if (header.starts_with("W/")) {
            is_weak = true;
            header.remove_prefix(2);
        }
        if (header.empty() || header.front() != '"') return false;  // malformed list
        const auto close = header.find('"', 1);
        if (close == std::string_view::npos) return false;
        const std::string_view candidate = header.substr(0, close + 1);
        header.remove_prefix(close + 1);
        // Against tag "a", the list "x", W/"a" first yields "x", which differs; the next round
        // drops W/ and yields "a", which counts when weak is true.
        if ((weak || !is_weak) && candidate == tag) return true;
    }
    return false;
}

}  // namespace

std::string entity_tag(const web::EmbeddedFile& file) {
    return fmt::format("\"{:x}:{:x}\"", file.bytes.size(), file.modified);
}

FileResponse serve_embedded_file(const web::EmbeddedFileTable& table,
                                 const http::request<http::string_body>& req) {
    const unsigned version = req.version();
    const bool head = req.method() == http::verb::head;
    if (req.method() != http::verb::get && !head) {
        auto res = text_response(http::status::method_not_allowed, kNotAllowed, version);
        res.set(http::field::allow, "GET, HEAD");
        return res;
    }
    std::string_view target = req.target();
    // "/?pipeline=a.dot" becomes "/", then an empty target, which the fallback below turns into
    // "index.html".
    if (auto q = target.find_first_of("?#"); q != std::string_view::npos)
        target = target.substr(0, q);
    if (target.starts_with('/')) target.remove_prefix(1);
    auto it = table.find(target);
    if (it == table.end() && (target.empty() || target.ends_with('/'))) {
        it = table.find(std::string(target) + "index.html");
    }
    if (it == table.end()) return text_response(http::status::not_found, kNotFound, version);

    const web::EmbeddedFile& file = it->second;
    const std::string tag = entity_tag(file);
    FileResponse res{http::status::ok, version};
    res.set(http::field::content_type, file.mime);
    res.set(http::field::etag, tag);
    // If-Match goes first: when it fails the answer is 412, even if If-None-Match would have given
    // 304.
    if (auto im = req.find(http::field::if_match);
        im != req.end() && !tag_list_matches(im->value(), tag, false)) {
        res.result(http::status::precondition_failed);
        // An explicit zero tells a client on a kept-open connection that no body follows.
        res.content_length(0);
        return res;
    }
    if (auto inm = req.find(http::field::if_none_match);
        inm != req.end() && tag_list_matches(inm->value(), tag, true)) {
        res.result(http::status::not_modified);
        return res;
    }
    // Set by hand because a HEAD answer has an empty body but must announce the size that GET
    // would send.
    res.content_length(file.bytes.size());
    if (!head) res.body() = {file.bytes.data(), file.bytes.size()};
    return res;
}

}  // namespace viewer
