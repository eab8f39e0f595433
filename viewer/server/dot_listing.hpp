// The listing one new viewer receives: every .dot file of the tree, oldest first. A file is read
// only when the viewer is ready for it, so that a tree far larger than memory still lists.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "client_address.hpp"
#include "dot_files.hpp"

namespace viewer {

class DotListing {
public:
    // Walks `root` now and orders what it found; reads nothing yet.
    DotListing(std::filesystem::path root, std::string client);

    // The "NewDot" text of the next file, or null when the listing is over. Files that cannot be
    // read, or are empty, are logged and passed over.
    SharedText next();

    std::size_t size() const { return entries_.size(); }

private:
    std::filesystem::path root_;
    std::string client_;  // the viewer's address in debug form, for the log
    std::vector<DotFileEntry> entries_;
    std::size_t next_ = 0;
};

}  // namespace viewer
