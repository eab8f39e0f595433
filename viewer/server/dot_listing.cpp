/*
 * Lists a directory tree as ready-made client messages, oldest file first. The constructor walks
 * and sorts the tree once, so files created later are not included; contents are read one file per
 * step as next() is called, which keeps memory use down to the message in hand.
 */
#include "dot_listing.hpp"

#include <algorithm>

#include "messages.hpp"
#include "viewer_log.hpp"

namespace fs = std::filesystem;

namespace viewer {

DotListing::DotListing(fs::path root, std::string client)
    : root_(std::move(root)), client_(std::move(client)) {
    log()->debug("Listing dot files in {}", root_.string());
    collect_dot_files(root_, entries_);
    // Stable, so files with equal times keep the order of the walk.
    std::stable_sort(
        entries_.begin(), entries_.end(),
        [](const DotFileEntry& a, const DotFileEntry& b) { return a.modified < b.modified; });
}

SharedText DotListing::next() {
    while (next_ < entries_.size()) {
        // Advancing before the read means an unreadable or empty file is passed over, not retried;
        // null is returned only when the entries run out.
        const DotFileEntry& entry = entries_[next_++];
        std::string message;
        {
            auto text = read_dot_file(entry.path);
            if (!text) {
                log()->error("===>Error reading file: {}: {}", entry.path.string(),
                             escape_for_log(text.error()));
                continue;
            }
            if (text->empty()) {
                log()->error("===>Empty file: {}", entry.path.string());
                continue;
            }
            const std::string name = relative_dot_name(root_, entry.path);
            log()->debug("Sending `{}` to client: {}", name, client_);
            message = new_dot_message(*text, dot_creation_time(entry.path), name);
        }
        return std::make_shared<const std::string>(std::move(message));
    }
    return nullptr;
}

}  // namespace viewer
