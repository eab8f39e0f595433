// The browser interface that the viewer carries inside the program: a table from relative path
// ("js/mrwdots.js", no leading "/") to the file's bytes, modification time and MIME type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace viewer::web {

struct EmbeddedFile {
    std::string_view bytes;  // lives as long as the program
    std::uint64_t modified;  // seconds since the Unix epoch, the same for every entry
    std::string_view mime;
};

using EmbeddedFileTable = std::map<std::string, EmbeddedFile, std::less<>>;

// MIME type by extension: .css, .js, .html, .png, .jpeg.
constexpr std::string_view mime_type_for(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    if (ends(".html")) return "text/html";
    if (ends(".png")) return "image/png";
    if (ends(".jpeg")) return "image/jpeg";
    return "application/octet-stream";
}

// Fills an empty table with every embedded file, in ascending byte order of the path.
void register_embedded_files(EmbeddedFileTable& table);

}  // namespace viewer::web
