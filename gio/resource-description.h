/* The resource description (XML) and what it yields: the file table in document order, each
 * entry located, preprocessed and compressed, and the GVDB root table built from it. */
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gvdb/gvdb-builder.h"

// One resource: where it was found, and what goes into the bundle.
struct ResourceFile {
    std::string key;
    std::string filename;
    GBytes* content = nullptr;  // stored bytes: the file plus its zero byte, or the zlib stream
    guint32 size = 0;           // length of the file as read, before compression
    guint32 flags = 0;          // bit 0: compressed

    ResourceFile() = default;
    ResourceFile(ResourceFile&& other) noexcept;
    ResourceFile& operator=(ResourceFile&&) = delete;
    ResourceFile(const ResourceFile&) = delete;
    ~ResourceFile();
};

constexpr guint32 kResourceFlagCompressed = 1;

class FileTable {
public:
    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    void add(ResourceFile file);
    const std::vector<ResourceFile>& files() const { return files_; }

private:
    std::vector<ResourceFile> files_;
    std::unordered_map<std::string, gsize> index_;
};

// The external programs for the preprocess steps; none when neither the environment names
// one nor PATH has it.
struct PreprocessTools {
    std::optional<std::string> xmllint;
    std::optional<std::string> json_glib_format;
    std::optional<std::string> gdk_pixbuf_pixdata;

    static PreprocessTools from_environment();
};

struct DescriptionOptions {
    std::vector<std::string> sourcedirs;
    // Off when only the list of files is wanted: nothing is read, missing files are no error.
    bool collect = true;
    PreprocessTools tools;
};

// Parses the description's text into table. Errors carry the parse position.
gboolean resource_description_parse(const gchar* text, gsize length,
                                    const DescriptionOptions& options, FileTable* table,
                                    GError** error);

// The root table of a bundle: every resource as a value under its key, linked to the chain
// of directory items above it.
GvdbTable* resource_table_build(const FileTable& table);
