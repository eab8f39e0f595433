// The embedded file service mounted at "/": GET and HEAD with content type and a strong entity
// tag, 304 and 412 for the conditional headers, 404 and 405 otherwise.
#pragma once

#include <boost/beast/http.hpp>

#include "embedded_files.hpp"

namespace viewer {

using FileResponse = boost::beast::http::response<boost::beast::http::span_body<const char>>;

// "\"<size hex>:<mtime hex>\"".
std::string entity_tag(const web::EmbeddedFile& file);

FileResponse serve_embedded_file(
    const web::EmbeddedFileTable& table,
    const boost::beast::http::request<boost::beast::http::string_body>& req);

}  // namespace viewer
