/* Owns the in-memory GVDB table and its serialisation: buckets, items, key segments, child
 * lists, aligned values and nested tables, laid out in one buffer in allocation order. */
#define G_LOG_DOMAIN "GLib-GIO"

#include "gvdb-builder.h"

#include "../i18n.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Callers fill a GvdbTable with items that hold a value, a nested table or a list of children, and
// FileBuilder then turns the table into bytes. add_hash first gives the items their indexes, then
// writes them in index order, appending key segments, values and child lists behind the item array
// and recursing into nested tables. The table owns its items; parent and child links are plain
// pointers written out as indexes, so both ends of a link must belong to the same table. The
// blocking and the asynchronous writer both start from gvdb_table_get_contents, which yields
// either the whole image or an error.
struct _GvdbItem {
    std::string key;
    guint32 hash_value = 0;
    guint32 assigned_index = 0;
    GvdbItem* parent = nullptr;
    GVariant* value = nullptr;
    GvdbTable* table = nullptr;
    // Kept unsorted while appending out of order; sorted once when written, so that filling a
    // directory of many entries costs no list walk per insertion.
    std::vector<GvdbItem*> children;
    bool children_sorted = true;

    ~_GvdbItem();
};

struct _GvdbTable {
    gint ref_count = 1;
    std::unordered_map<std::string, GvdbItem*> by_key;
    // Insertion order: it fixes the order of items inside a bucket, so equal input gives equal
    // bytes.
    std::vector<std::unique_ptr<GvdbItem>> items;
};

// Releases only what the item holds a reference to. The parent and children belong to the table's
// items vector, so freeing them here would free them twice.
_GvdbItem::~_GvdbItem() {
    if (value) g_variant_unref(value);
    if (table) gvdb_builder_table_unref(table);
}

// The sum wraps modulo 2^32, and bytes from 0x80 up are subtracted because they count as negative:
// "a" gives 5381 * 33 + 97 = 177670, while the single byte 0xC3 (-61) gives 177512. The casts keep
// this the same on platforms where plain char is unsigned.
guint32 gvdb_hash(const gchar* key) {
    guint32 hash = 5381;
    for (const gchar* p = key; *p; p++)
        hash = hash * 33 + static_cast<guint32>(static_cast<gint32>(static_cast<signed char>(*p)));
    return hash;
}

GvdbTable* gvdb_builder_table_ref(GvdbTable* table) {
    g_return_val_if_fail(table != NULL, NULL);
    g_atomic_int_inc(&table->ref_count);
    return table;
}

void gvdb_builder_table_unref(GvdbTable* table) {
    g_return_if_fail(table != NULL);
    if (g_atomic_int_dec_and_test(&table->ref_count)) delete table;
}

// With a parent the new table ends up with two references, the caller's and the item's, so the
// caller still has to unref its own. If key is already in the parent, the insertion is refused and
// the table comes back unattached.
GvdbTable* gvdb_builder_table_new(GvdbTable* parent, const gchar* key) {
    auto* table = new GvdbTable;
    if (parent) {
        GvdbItem* item = gvdb_builder_insert(parent, key);
        if (item) gvdb_item_set_hash_table(item, table);
    }
    return table;
}

GvdbItem* gvdb_builder_insert(GvdbTable* table, const gchar* key) {
    g_return_val_if_fail(table != NULL && key != NULL, NULL);
    // Replacing an item would leave its parent and children pointing at freed memory.
    g_return_val_if_fail(table->by_key.find(key) == table->by_key.end(), NULL);
    auto item = std::make_unique<GvdbItem>();
    item->key = key;
    item->hash_value = gvdb_hash(key);
    // The raw pointer is taken before the move empties the unique_ptr. It stays valid while the
    // items vector grows, because only the owning pointers are moved, not the items.
    GvdbItem* raw = item.get();
    table->by_key.emplace(raw->key, raw);
    table->items.push_back(std::move(item));
    return raw;
}

GvdbItem* gvdb_builder_lookup(GvdbTable* table, const gchar* key) {
    g_return_val_if_fail(table != NULL && key != NULL, NULL);
    auto it = table->by_key.find(key);
    return it == table->by_key.end() ? nullptr : it->second;
}

void gvdb_builder_insert_string(GvdbTable* table, const gchar* key, const gchar* value) {
    GvdbItem* item = gvdb_builder_insert(table, key);
    // On a refused key no variant is created at all, so no floating reference is left behind.
    if (item) gvdb_item_set_value(item, g_variant_new_string(value));
}

// Guards the rule that an item has one kind of content. Both setters require an item that is still
// empty, so a value or table can be set once and is never replaced.
#define GVDB_ITEM_IS_EMPTY(item) (!item->value && !item->table && item->children.empty())

// Reports the condition in the words of the item model (child list, sibling link).
#define gvdb_return_if_fail(expr, text)                              \
    G_STMT_START {                                                   \
        if (G_UNLIKELY(!(expr))) {                                   \
            g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, text); \
            return;                                                  \
        }                                                            \
    }                                                                \
    G_STMT_END

void gvdb_item_set_value(GvdbItem* item, GVariant* value) {
    g_return_if_fail(item != NULL && value != NULL);
    gvdb_return_if_fail(GVDB_ITEM_IS_EMPTY(item), "!item->value && !item->table && !item->child");
    item->value = g_variant_ref_sink(value);
}

void gvdb_item_set_hash_table(GvdbItem* item, GvdbTable* table) {
    g_return_if_fail(item != NULL && table != NULL);
    gvdb_return_if_fail(GVDB_ITEM_IS_EMPTY(item), "!item->value && !item->table && !item->child");
    item->table = gvdb_builder_table_ref(table);
}

void gvdb_item_set_parent(GvdbItem* item, GvdbItem* parent) {
    g_return_if_fail(item != NULL && parent != NULL);
    gvdb_return_if_fail(g_str_has_prefix(item->key.c_str(), parent->key.c_str()),
                        "g_str_has_prefix (item->key, parent->key)");
    // Only a value or a table rules out being a parent; existing children are fine, since this is
    // how a list grows.
    gvdb_return_if_fail(!parent->value && !parent->table, "!parent->value && !parent->table");
    gvdb_return_if_fail(!item->parent, "!item->parent && !item->sibling");
    item->parent = parent;
    // Comparing with the last child is enough to notice disorder: after "/a" and "/c", adding "/b"
    // clears the flag. It then stays cleared until add_hash sorts the list. The comparison goes by
    // unsigned bytes, the same order the sort uses.
    if (!parent->children.empty() && parent->children.back()->key > item->key)
        parent->children_sorted = false;
    parent->children.push_back(item);
}

namespace {

constexpr gsize kHeaderSize = 24;
// One item record: hash at 0, parent index at 4, key segment offset at 8, its 16-bit length at 12,
// type byte at 14, one unused byte, then the start and end of the content at 16 and 20.
constexpr gsize kItemSize = 24;
constexpr guint32 kBloomHeader = 5u << 27;  // bloom shift 5, no bloom words

// The whole file grows in one buffer: chunks are placed in allocation order at rising offsets,
// so each allocation only pads to its alignment and appends.
class FileBuilder {
public:
    // The file header is reserved up front as zeros, so the first chunk lands at offset 24. That
    // leaves offset 0 free to mean that nothing was placed.
    explicit FileBuilder(bool byteswap) : data_(kHeaderSize, 0), byteswap_(byteswap) {}

    bool failed() const { return error_ != nullptr; }
    GError* steal_error() { return g_steal_pointer(&error_); }

    // Places a zeroed chunk and returns its offset; an empty request places nothing (offset 0).
    gsize allocate(gsize size, gsize alignment) {
        if (size == 0 || failed()) return 0;
        // Rounds up to the next multiple of alignment, which must be a power of two: with 90 bytes
        // used and alignment 8, (90 + 7) & ~7 gives 96, and the gap stays zero.
        const gsize start = (data_.size() + alignment - 1) & ~(alignment - 1);
        // Offsets are stored in 32 bits, so the end of each chunk has to fit as well as its start.
        // The second test catches a sum that wrapped around gsize.
        if (start + size > G_MAXUINT32 || start + size < start) {
            fail(_("The file would be larger than 4 GiB"));
            return 0;
        }
        data_.resize(start + size, 0);
        return start;
    }

    // The same, recording the chunk as a {start, end} pointer at pointer_at ({0, 0} if empty).
    gsize allocate(gsize size, gsize alignment, gsize pointer_at) {
        const gsize start = allocate(size, alignment);
        if (size && !failed()) {
            put_u32(pointer_at, static_cast<guint32>(start));
            put_u32(pointer_at + 4, static_cast<guint32>(start + size));
        }
        return start;
    }

    // Structure fields are little-endian even in a byteswapped file; byteswap_ affects only the
    // signature and the values. The target bytes must already be allocated, and memcpy spares the
    // caller any concern for alignment.
    void put_u32(gsize at, guint32 v) {
        v = GUINT32_TO_LE(v);
        std::memcpy(&data_[at], &v, 4);
    }
    void put_u16(gsize at, guint16 v) {
        v = GUINT16_TO_LE(v);
        std::memcpy(&data_[at], &v, 2);
    }
    void put_bytes(gsize at, const void* bytes, gsize size) {
        if (size) std::memcpy(&data_[at], bytes, size);
    }
    void put_byte(gsize at, guint8 v) { data_[at] = v; }

    void add_hash(GvdbTable* table, gsize pointer_at);

    GBytes* serialise(gsize root_pointer_at) {
        static const char plain[] = "GVariant";
        static const char swapped[] = "raVGtnai";
        g_assert(root_pointer_at == 16);
        put_bytes(0, byteswap_ ? swapped : plain, 8);
        put_u32(8, 0);   // version
        put_u32(12, 0);  // options
        // The buffer is moved to the heap and handed to the GBytes without a copy; the free
        // function deletes the vector with the last reference. The builder is left without its
        // data, so this is the final call on it.
        auto* vec = new std::vector<guint8>(std::move(data_));
        return g_bytes_new_with_free_func(
            vec->data(), vec->size(),
            [](gpointer p) { delete static_cast<std::vector<guint8>*>(p); }, vec);
    }

private:
    void fail(const char* message) {
        // Keeps the first error. Later allocations return 0 once it is set, and callers must test
        // failed() before writing at an offset they were given.
        if (!error_) g_set_error_literal(&error_, G_FILE_ERROR, G_FILE_ERROR_FAILED, message);
    }

    std::vector<guint8> data_;
    bool byteswap_;
    GError* error_ = nullptr;
};

// pointer_at is the offset of the {start, end} field that will refer to this table: 16 in the file
// header for the root, or an item's content field for a nested table.
void FileBuilder::add_hash(GvdbTable* table, gsize pointer_at) {
    const gsize n_items = table->items.size();
    if (n_items > G_MAXUINT32 / kItemSize) {
        fail(_("The table has too many items"));
        return;
    }
    const guint32 n_buckets = static_cast<guint32>(n_items);

    // Counting sort by bucket, walking in insertion order so that each bucket keeps it.
    std::vector<guint32> bucket_starts(n_buckets + 1, 0);
    // Counts go one slot to the right so that the running sum turns them into start indexes.
    // Hashes 4, 7 and 5 in three buckets give {0, 0, 2, 1}, then {0, 0, 2, 3}: bucket 0 is empty,
    // bucket 1 starts at 0 and bucket 2 at 2. An empty table has no buckets, and the modulo is
    // never reached.
    for (const auto& item : table->items) bucket_starts[item->hash_value % n_buckets + 1]++;
    for (guint32 b = 0; b < n_buckets; b++) bucket_starts[b + 1] += bucket_starts[b];
    std::vector<GvdbItem*> by_index(n_items);
    {
        // A working copy of the starts, advanced as items are placed, because the originals are
        // written to the file below. All indexes must be settled before any item is written, since
        // parents and children may come later in the order.
        std::vector<guint32> next(bucket_starts.begin(), bucket_starts.end() - 1);
        for (const auto& item : table->items) {
            const guint32 index = next[item->hash_value % n_buckets]++;
            item->assigned_index = index;
            by_index[index] = item.get();
        }
    }

    const gsize header_size = 8 + 4 * gsize{n_buckets};
    // Buckets and items form one chunk. Two items need 8 + 8 + 48 = 64 bytes, so a root table of
    // that size occupies 24 to 88.
    const gsize start = allocate(header_size + kItemSize * n_items, 4, pointer_at);
    if (failed()) return;
    put_u32(start, kBloomHeader);
    put_u32(start + 4, n_buckets);
    for (guint32 b = 0; b < n_buckets; b++) put_u32(start + 8 + 4 * gsize{b}, bucket_starts[b]);

    for (gsize index = 0; index < n_items && !failed(); index++) {
        GvdbItem* item = by_index[index];
        g_assert(item->assigned_index == index);
        const gsize at = start + header_size + kItemSize * index;

        put_u32(at, item->hash_value);
        // G_MAXUINT32 marks an item without a parent; the item count limit above keeps real
        // indexes well below it.
        put_u32(at + 4, item->parent ? item->parent->assigned_index : G_MAXUINT32);

        // Only the part after the parent's key is stored: "/org/x" below "/org/" is written as
        // "x". gvdb_item_set_parent has checked the prefix, so the subtraction cannot go below
        // zero.
        const gsize cut = item->parent ? item->parent->key.size() : 0;
        const gsize segment_size = item->key.size() - cut;
        if (segment_size > G_MAXUINT16) {
            fail(_("A key is longer than 65535 bytes"));
            return;
        }
        const gsize segment = allocate(segment_size, 1);
        if (failed()) return;
        put_bytes(segment, item->key.data() + cut, segment_size);
        put_u32(at + 8, static_cast<guint32>(segment));
        put_u16(at + 12, static_cast<guint16>(segment_size));

        if (item->value) {
            g_assert(item->children.empty() && item->table == nullptr);
            g_autoptr(GVariant) inner =
                byteswap_ ? g_variant_byteswap(item->value) : g_variant_ref(item->value);
            // Wrapping the value in a variant stores its type string next to its data. The normal
            // form fixes the serialised size that the chunk is allocated for.
            g_autoptr(GVariant) wrapped = g_variant_ref_sink(g_variant_new_variant(inner));
            g_autoptr(GVariant) normal = g_variant_get_normal_form(wrapped);
            const gsize size = g_variant_get_size(normal);
            const gsize chunk = allocate(size, 8, at + 16);
            if (failed()) return;
            // The address is computed only after allocate, which may move the buffer when it
            // grows. For this reason positions are kept as offsets throughout.
            g_variant_store(normal, &data_[chunk]);
            put_byte(at + 14, 'v');
        } else if (!item->children.empty()) {
            g_assert(item->table == nullptr);
            if (!item->children_sorted) {
                std::sort(item->children.begin(), item->children.end(),
                          [](const GvdbItem* a, const GvdbItem* b) { return a->key < b->key; });
                item->children_sorted = true;
            }
            const gsize chunk = allocate(4 * item->children.size(), 4, at + 16);
            if (failed()) return;
            gsize i = 0;
            for (const GvdbItem* child : item->children)
                put_u32(chunk + 4 * i++, child->assigned_index);
            g_assert(i == item->children.size());
            put_byte(at + 14, 'L');
        } else if (item->table) {
            put_byte(at + 14, 'H');
            // The nested table is appended behind everything placed so far and records its
            // position in this item's content field. A failure inside it ends the loop through
            // failed().
            add_hash(item->table, at + 16);
        }
    }
}

}  // namespace

GBytes* gvdb_table_get_contents(GvdbTable* table, gboolean byteswap, GError** error) {
    g_return_val_if_fail(table != NULL, NULL);
    g_return_val_if_fail(error == NULL || *error == NULL, NULL);
    FileBuilder builder(byteswap);
    builder.add_hash(table, 16);
    if (builder.failed()) {
        g_propagate_error(error, builder.steal_error());
        return nullptr;
    }
    return builder.serialise(16);
}

gboolean gvdb_table_write_contents(GvdbTable* table, const gchar* filename, gboolean byteswap,
                                   GError** error) {
    g_return_val_if_fail(table != NULL, FALSE);
    g_return_val_if_fail(filename != NULL, FALSE);
    g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
    g_autoptr(GBytes) contents = gvdb_table_get_contents(table, byteswap, error);
    if (!contents) return FALSE;
    gsize size = 0;
    const auto* data = static_cast<const gchar*>(g_bytes_get_data(contents, &size));
    return g_file_set_contents(filename, data, static_cast<gssize>(size), error);
}

static void replace_contents_cb(GObject* source, GAsyncResult* result, gpointer user_data) {
    // Takes over the reference that was passed as user_data, so the task is released when this
    // callback returns.
    g_autoptr(GTask) task = static_cast<GTask*>(user_data);
    g_assert(g_task_get_source_tag(task) ==
             reinterpret_cast<gpointer>(gvdb_table_write_contents_async));
    GError* error = nullptr;
    if (g_file_replace_contents_finish(G_FILE(source), result, nullptr, &error))
        g_task_return_boolean(task, TRUE);
    else
        g_task_return_error(task, error);
}

void gvdb_table_write_contents_async(GvdbTable* table, const gchar* filename, gboolean byteswap,
                                     GCancellable* cancellable, GAsyncReadyCallback callback,
                                     gpointer user_data) {
    g_return_if_fail(table != NULL);
    g_return_if_fail(filename != NULL);
    g_return_if_fail(cancellable == NULL || G_IS_CANCELLABLE(cancellable));

    GTask* task = g_task_new(nullptr, cancellable, callback, user_data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(gvdb_table_write_contents_async));
    g_task_set_name(task, "gvdb_table_write_contents_async");

    GError* error = nullptr;
    // Serialising happens before this function returns and only the file write is asynchronous, so
    // later changes to the table do not reach the file.
    g_autoptr(GBytes) contents = gvdb_table_get_contents(table, byteswap, &error);
    if (!contents) {
        g_task_return_error(task, error);
        // No callback will run for the write on this path, so the task's reference is dropped here
        // instead of in replace_contents_cb.
        g_object_unref(task);
        return;
    }
    g_autoptr(GFile) file = g_file_new_for_path(filename);
    g_file_replace_contents_bytes_async(file, contents, nullptr, FALSE, G_FILE_CREATE_PRIVATE,
                                        cancellable, replace_contents_cb, task);
}

gboolean gvdb_table_write_contents_finish(GvdbTable* table, GAsyncResult* result, GError** error) {
    g_return_val_if_fail(table != NULL, FALSE);
    // The task was created without a source object, hence NULL; table is checked but plays no part
    // in the result.
    g_return_val_if_fail(g_task_is_valid(result, NULL), FALSE);
    g_return_val_if_fail(error == NULL || *error == NULL, FALSE);
    return g_task_propagate_boolean(G_TASK(result), error);
}
