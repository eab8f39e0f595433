/* Structure check of bundle files before GIO reads them, and the walk over their directories. */
#include "bundle-reader.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

constexpr guint32 kSignature1 = 0x72615647;  // "GVar"
constexpr guint32 kSignature2 = 0x746e6169;  // "iant"
constexpr guint32 kNoParent = 0xffffffffu;
constexpr gsize kHeaderSize = 24;
constexpr gsize kItemSize = 24;
constexpr guint32 kMaxBuckets = 0x3fffffff;
constexpr guint32 kBloomWordsMask = (1u << 27) - 1;

struct Item {
    guint32 hash;
    guint32 parent;
    guint32 key_start;
    guint16 key_size;
    guint8 type;
    guint32 value_start;
    guint32 value_end;
};

gboolean invalid(GError** error, const char* format, ...) G_GNUC_PRINTF(2, 3);

gboolean invalid(GError** error, const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_autofree gchar* message = g_strdup_vprintf(format, args);
    va_end(args);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, message);
    return FALSE;
}

// The root hash table and everything its items point at, held against the file's bounds.
class BundleChecker {
public:
    explicit BundleChecker(GBytes* bytes) {
        data_ = static_cast<const guint8*>(g_bytes_get_data(bytes, &size_));
    }

    gboolean check(GError** error) {
        return check_header(error) && check_table(error) && read_items(error) &&
               check_parents_and_hashes(error) && check_lists(error) && check_values(error);
    }

private:
    const guint8* data_ = nullptr;
    gsize size_ = 0;
    bool byteswapped_ = false;
    guint32 table_start_ = 0;
    guint32 n_bloom_words_ = 0;
    guint32 bloom_shift_ = 0;
    guint32 n_buckets_ = 0;
    guint64 items_start_ = 0;
    guint32 n_items_ = 0;
    std::vector<Item> items_;

    guint32 u32(guint64 at) const {
        guint32 v = 0;
        memcpy(&v, data_ + at, 4);
        return GUINT32_FROM_LE(v);
    }
    guint32 bucket_start(guint32 bucket) const {
        return u32(guint64{table_start_} + 8 + 4 * guint64{n_bloom_words_} + 4 * guint64{bucket});
    }

    gboolean check_header(GError** error) {
        if (size_ < kHeaderSize) return invalid(error, "the file is shorter than a header");
        const guint32 word1 = u32(0), word2 = u32(4);
        if (word1 == kSignature1 && word2 == kSignature2)
            byteswapped_ = false;
        else if (word1 == GUINT32_SWAP_LE_BE(kSignature1) &&
                 word2 == GUINT32_SWAP_LE_BE(kSignature2))
            byteswapped_ = true;
        else
            return invalid(error, "the signature is not a bundle's");
        if (u32(8) != 0) return invalid(error, "unknown version %u", u32(8));
        return TRUE;
    }

    gboolean check_table(GError** error) {
        const guint32 start = u32(16), end = u32(20);
        if (start > end || end > size_ || start % 4 != 0 || end - start < 8)
            return invalid(error, "the root table lies outside the file");
        table_start_ = start;
        const guint32 bloom = u32(start);
        n_bloom_words_ = bloom & kBloomWordsMask;
        bloom_shift_ = bloom >> 27;
        n_buckets_ = u32(start + 4);
        if (n_buckets_ > kMaxBuckets) return invalid(error, "too many hash buckets");
        items_start_ = guint64{start} + 8 + 4 * guint64{n_bloom_words_} + 4 * guint64{n_buckets_};
        if (items_start_ > end || (end - items_start_) % kItemSize != 0)
            return invalid(error, "the root table's items do not fill it");
        n_items_ = static_cast<guint32>((end - items_start_) / kItemSize);
        if (n_items_ > 0 && n_buckets_ == 0) return invalid(error, "items without hash buckets");
        guint32 previous = 0;
        for (guint32 b = 0; b < n_buckets_; b++) {
            const guint32 first = bucket_start(b);
            if (first > n_items_ || first < previous)
                return invalid(error, "hash bucket %u starts out of order", b);
            previous = first;
        }
        return TRUE;
    }

    gboolean read_items(GError** error) {
        items_.resize(n_items_);
        for (guint32 i = 0; i < n_items_; i++) {
            const guint64 at = items_start_ + guint64{i} * kItemSize;
            Item& item = items_[i];
            item.hash = u32(at);
            item.parent = u32(at + 4);
            item.key_start = u32(at + 8);
            item.key_size = static_cast<guint16>(u32(at + 12) & 0xffff);
            item.type = data_[at + 14];
            item.value_start = u32(at + 16);
            item.value_end = u32(at + 20);
            // An empty name would give a child the path of its directory.
            if (item.key_size == 0) return invalid(error, "item %u has an empty name", i);
            if (guint64{item.key_start} + item.key_size > size_)
                return invalid(error, "the name of item %u lies outside the file", i);
            if (item.parent != kNoParent && (item.parent >= n_items_ || item.parent == i))
                return invalid(error, "item %u has no valid parent", i);
            if (item.type != 'v' && item.type != 'L')
                return invalid(error, "item %u is of unknown type 0x%02x", i, item.type);
            const guint32 alignment = item.type == 'v' ? 8 : 4;
            if (item.value_start > item.value_end || item.value_end > size_ ||
                item.value_start % alignment != 0)
                return invalid(error, "the contents of item %u lie outside the file", i);
        }
        return TRUE;
    }

    bool bloom_has(guint32 hash) const {
        if (n_bloom_words_ == 0) return true;
        const guint32 word = u32(guint64{table_start_} + 8 + 4 * ((hash / 32) % n_bloom_words_));
        const guint32 mask = (1u << (hash % 32)) | (1u << ((hash >> bloom_shift_) % 32));
        return (word & mask) == mask;
    }

    // Parent chains end, and every item sits where a lookup of its full key looks for it.
    // Hashes grow along the chain, so no full key is ever put together.
    gboolean check_parents_and_hashes(GError** error) {
        enum : guint8 { kNew, kOnChain, kDone };
        std::vector<guint8> state(n_items_, kNew);
        std::vector<guint32> full_hash(n_items_);
        std::vector<guint32> chain;
        for (guint32 i = 0; i < n_items_; i++) {
            chain.clear();
            guint32 j = i;
            while (j != kNoParent && state[j] == kNew) {
                state[j] = kOnChain;
                chain.push_back(j);
                j = items_[j].parent;
            }
            if (j != kNoParent && state[j] == kOnChain)
                return invalid(error, "item %u is its own ancestor", j);
            for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
                const Item& item = items_[*k];
                if (item.parent != kNoParent && items_[item.parent].type != 'L')
                    return invalid(error, "the parent of item %u is no directory", *k);
                guint32 hash = item.parent == kNoParent ? 5381 : full_hash[item.parent];
                for (guint32 c = 0; c < item.key_size; c++)
                    hash = hash * 33 +
                           static_cast<guint32>(static_cast<gint8>(data_[item.key_start + c]));
                if (hash != item.hash) return invalid(error, "the hash of item %u is wrong", *k);
                full_hash[*k] = hash;
                state[*k] = kDone;
            }
        }
        for (guint32 i = 0; i < n_items_; i++) {
            const guint32 bucket = items_[i].hash % n_buckets_;
            const guint32 first = bucket_start(bucket);
            const guint32 end = bucket + 1 < n_buckets_ ? bucket_start(bucket + 1) : n_items_;
            if (i < first || i >= end || !bloom_has(items_[i].hash))
                return invalid(error, "item %u is not where its hash puts it", i);
        }
        return TRUE;
    }

    // A directory lists only items that name it as their parent: names then always lengthen
    // the path and the directories form a tree.
    gboolean check_lists(GError** error) {
        for (guint32 i = 0; i < n_items_; i++) {
            const Item& item = items_[i];
            if (item.type != 'L') continue;
            if ((item.value_end - item.value_start) % 4 != 0)
                return invalid(error, "the child list of item %u is cut short", i);
            for (guint32 at = item.value_start; at < item.value_end; at += 4) {
                const guint32 child = u32(at);
                if (child >= n_items_ || items_[child].parent != i)
                    return invalid(error, "item %u lists an item that is not its child", i);
            }
        }
        return TRUE;
    }

    // Each value is the serialised form of a variant holding a (uuay): the tuple, a zero byte
    // and the type string "(uuay)", the tuple being the size, the flags and the data (no
    // framing offsets: the array is its last member). Read by hand, as GIO will read it,
    // instead of through GVariant, whose checks cost more than the rest of a listing.
    gboolean check_values(GError** error) {
        static const char kType[] = "(uuay)";
        const gsize type_length = sizeof kType - 1;
        for (guint32 i = 0; i < n_items_; i++) {
            const Item& item = items_[i];
            if (item.type != 'v') continue;
            const guint8* value = data_ + item.value_start;
            const gsize length = item.value_end - item.value_start;
            if (length < 8 + 1 + type_length || value[length - type_length - 1] != 0 ||
                memcmp(value + length - type_length, kType, type_length) != 0)
                return invalid(error, "the value of item %u is not a resource", i);
            guint32 size = u32(item.value_start), flags = u32(item.value_start + 4);
            if (byteswapped_) {
                size = GUINT32_SWAP_LE_BE(size);
                flags = GUINT32_SWAP_LE_BE(flags);
            }
            const gsize stored = length - type_length - 1 - 8;
            if (!(flags & G_RESOURCE_FLAGS_COMPRESSED) &&
                (stored != guint64{size} + 1 || value[8 + size] != 0))
                return invalid(error, "the size of item %u does not match its data", i);
        }
        return TRUE;
    }
};

}  // namespace

GResource* bundle_open_checked(GBytes* bytes, GError** error) {
    BundleChecker checker(bytes);
    if (!checker.check(error)) return nullptr;
    return g_resource_new_from_data(bytes, error);
}

gboolean bundle_check_resource_data(GResource* resource, const char* path, GError** error) {
    gsize size = 0;
    guint32 flags = 0;
    if (!g_resource_get_info(resource, path, G_RESOURCE_LOOKUP_FLAGS_NONE, &size, &flags, error))
        return FALSE;
    if (!(flags & G_RESOURCE_FLAGS_COMPRESSED)) return TRUE;
    g_autoptr(GInputStream) stream =
        g_resource_open_stream(resource, path, G_RESOURCE_LOOKUP_FLAGS_NONE, error);
    if (!stream) return FALSE;
    // Inflated in pieces and counted, at most one byte past the size it should have.
    std::vector<guint8> buffer(64 * 1024);
    gsize total = 0;
    while (total <= size) {
        const gssize n = g_input_stream_read(stream, buffer.data(), buffer.size(), nullptr, error);
        if (n < 0) return FALSE;
        if (n == 0) break;
        total += static_cast<gsize>(n);
    }
    if (total != size)
        return invalid(error, "The compressed data of “%s” does not give its recorded size", path);
    return TRUE;
}

gboolean bundle_walk(GResource* resource, const char* prefix, const BundleVisit& visit,
                     const BundleEnumerateFailed& enumerate_failed, GError** error) {
    // One directory being walked: the length of its path, its children, the next to visit.
    struct Level {
        gsize path_length;
        GStrv children;
        gsize next;
    };
    const gsize prefix_length = prefix ? strlen(prefix) : 0;
    // The path of the entry at hand; each level keeps only the length of its own. The walk
    // keeps its own stack, so a very deep bundle cannot exhaust the program's.
    std::string path = "/";
    std::vector<Level> stack;
    // Hashes of the paths visited: a path met again means a damaged bundle, and memory stays
    // linear in the number of entries however long their paths are.
    std::unordered_set<std::size_t> seen;
    auto enter = [&]() {
        g_autoptr(GError) enumerate_error = nullptr;
        GStrv children = g_resource_enumerate_children(
            resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &enumerate_error);
        if (!children)
            enumerate_failed(enumerate_error);
        else
            stack.push_back({path.size(), children, 0});
    };
    auto free_stack = [&]() {
        for (Level& level : stack) g_strfreev(level.children);
        stack.clear();
    };

    enter();
    while (!stack.empty()) {
        Level& level = stack.back();
        const gchar* child = level.children[level.next];
        if (!child) {
            g_strfreev(level.children);
            stack.pop_back();
            continue;
        }
        level.next++;
        path.resize(level.path_length);
        if (!*child) {
            free_stack();
            return invalid(error, "The directory “%s” lists an entry without a name", path.c_str());
        }
        path += child;
        if (prefix && strncmp(path.c_str(), prefix, std::min(path.size(), prefix_length)) != 0)
            continue;
        if (!seen.insert(std::hash<std::string_view>{}(path)).second) {
            free_stack();
            return invalid(error, "The resource path “%s” appears twice", path.c_str());
        }
        gsize size = 0;
        guint32 flags = 0;
        if (g_resource_get_info(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &size, &flags,
                                nullptr))
            visit(path.c_str(), size, flags);
        else
            enter();
    }
    return TRUE;
}
