/* The GVDB builder: exact bytes of small files worked out by hand from the layout rules, the
 * layout invariants of large files, and large random bundles read back through GIO. */
#include <zlib.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "gvdb-builder.h"
#include "resource-description.h"
#include "test-support.h"

namespace {

// Builds tables through the builder's calls, serialises them with contents, and judges the
// resulting bytes. Small files are compared as hex text, so a mismatch can be read off the test
// output. Larger ones are decoded by collect_table, and expect_layout_rules checks the chunks it
// finds. For refused calls the table is serialised before and after and must not differ. The
// random test takes one image through the synchronous and asynchronous writers, a rebuild and GIO,
// and compares what comes back with maps kept on the side.
std::string hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    // unsigned matters: a negative char would be widened and print as ffffffc3, of which buf would
    // keep only "fff".
    for (unsigned char c : bytes) {
        g_snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Reads pairs of hex digits and drops other characters, so expected files can be spaced by field.
// A leftover single digit is ignored.
std::string unhex(const char* text) {
    std::string out;
    std::string digits;
    for (const char* p = text; *p; p++)
        if (g_ascii_isxdigit(*p)) digits.push_back(*p);
    for (gsize i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Returns a copy of the serialised table. On failure the test is marked failed and the result is
// empty, so a caller that then reads at offsets must check the size itself.
std::string contents(GvdbTable* table, gboolean byteswap = FALSE) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes = gvdb_table_get_contents(table, byteswap, &error);
    EXPECT_NE(bytes, nullptr) << (error ? error->message : "");
    if (!bytes) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return std::string(data, size);
}

// Reads a little-endian field on a host of either byte order; memcpy avoids demanding an aligned
// address. The caller keeps at + 4 within the file.
guint32 u32_at(const std::string& file, gsize at) {
    guint32 v = 0;
    memcpy(&v, file.data() + at, 4);
    return GUINT32_FROM_LE(v);
}

// Builds the (size, flags, bytes) value of a resource. For "abc" the size is 3 while 4 bytes are
// stored, the last being zero; with the compressed flag no zero byte is added.
GVariant* resource_value(const std::string& data, guint32 flags = 0) {
    std::string stored = data;
    if (!(flags & kResourceFlagCompressed)) stored.push_back('\0');
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, stored.data(), stored.size(), 1);
    return g_variant_new("(uu@ay)", static_cast<guint32>(data.size()), flags, bytes);
}

// Every chunk the file points at, checked against the placement rules: no overlap, values
// at multiples of 8, tables and lists at multiples of 4, gaps below 8 bytes, nothing after the
// last chunk.
struct Chunk {
    guint32 start, end, alignment;
};

// Records the table's own range, then that of each key, value and child list its items point at,
// and descends into nested tables. It returns void because the ASSERT macros need that.
void collect_table(const std::string& file, guint32 start, guint32 end, std::vector<Chunk>* out) {
    out->push_back({start, end, 4});
    // The low 27 bits count the bloom words; the bits above belong to another field. The builder's
    // first word, 0x28000000, thus gives 0 words.
    const guint32 n_bloom = u32_at(file, start) & ((1u << 27) - 1);
    const guint32 n_buckets = u32_at(file, start + 4);
    // Items follow the two counts, the bloom words and the bucket starts. In the one-resource file
    // below that is 24 + 8 + 0 + 8 = 40, and the 48 bytes up to 88 are two items of 24.
    const guint32 items = start + 8 + 4 * n_bloom + 4 * n_buckets;
    ASSERT_EQ((end - items) % 24, 0u);
    for (guint32 at = items; at < end; at += 24) {
        // Within an item the hash is at 0, the parent at 4, the key start at 8, the key size in 2
        // bytes at 12, the type letter at 14, and the value's start and end at 16 and 20.
        const guint32 key_start = u32_at(file, at + 8);
        const guint16 key_size = static_cast<guint16>(u32_at(file, at + 12) & 0xffff);
        if (key_size) out->push_back({key_start, key_start + key_size, 1});
        const char type = file[at + 14];
        const guint32 vstart = u32_at(file, at + 16), vend = u32_at(file, at + 20);
        if (type == 'v') out->push_back({vstart, vend, 8});
        if (type == 'L') out->push_back({vstart, vend, 4});
        if (type == 'H') collect_table(file, vstart, vend, out);
    }
}

// Sorts the chunks by start and follows them from the header's end to the end of the file. Each
// must start at or after the end of the one before, which shows overlaps and unused stretches
// alike.
void expect_layout_rules(const std::string& file) {
    std::vector<Chunk> chunks;
    // The header keeps the start and end of the root table at 16 and 20.
    collect_table(file, u32_at(file, 16), u32_at(file, 20), &chunks);
    std::sort(chunks.begin(), chunks.end(),
              [](const Chunk& a, const Chunk& b) { return a.start < b.start; });
    guint32 previous_end = 24;
    for (const Chunk& c : chunks) {
        ASSERT_EQ(c.start % c.alignment, 0u) << "chunk at " << c.start;
        ASSERT_GE(c.start, previous_end) << "overlap at " << c.start;
        // Padding to a multiple of 8 takes at most 7 bytes, as for a value at 104 after a key that
        // ends at 97.
        ASSERT_LT(c.start - previous_end, 8u) << "gap before " << c.start;
        previous_end = c.end;
    }
    // Bytes after the last chunk belong to nothing and would show up here.
    EXPECT_EQ(previous_end, file.size());
}

TEST(GvdbBuilder, EmptyTableIsHeaderAndEightByteHashTable) {
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    // The root table runs from 24 to 32: two words, with no buckets and no items.
    EXPECT_EQ(hex(contents(table)), hex(unhex("47566172 69616e74  00000000 00000000  18000000 "
                                              "20000000  00000028 00000000")));
}

TEST(GvdbBuilder, OneResourceExactBytes) {
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    GvdbItem* root = gvdb_builder_insert(table, "/");
    GvdbItem* x = gvdb_builder_insert(table, "/x");
    // The link decides two things in the bytes below: "/x" stores only the segment "x" next to its
    // parent's index 0, and "/" becomes a list of type 4c, 'L', that holds its child's index.
    gvdb_item_set_parent(x, root);
    gvdb_item_set_value(x, resource_value("abc"));

    // Two items share bucket 0 of 2 and keep insertion order: "/" is 0, "/x" is 1.
    const char* expected =
        "47566172 69616e74 00000000 00000000 18000000 58000000"    // header, root {24, 88}
        "00000028 02000000 00000000 02000000"                      // bloom, 2 buckets, starts 0 2
        "d4b50200 ffffffff 58000000 0100 4c 00 5c000000 60000000"  // "/": key@88, list {92,96}
        "cc705900 00000000 60000000 0100 76 00 68000000 7b000000"  // "/x": key@96, value {104,123}
        "2f 000000"                                                // "/" and padding to 92
        "01000000"                                                 // child list: item 1
        "78 00000000000000"                                        // "x" and padding to 104
        "03000000 00000000 61626300 00 287575617929";              // (3, 0, "abc\0"), 0, type
    const std::string file = contents(table);
    EXPECT_EQ(hex(file), hex(unhex(expected)));
    EXPECT_EQ(file.size(), 123u);
}

TEST(GvdbBuilder, NestedTableExactBytes) {
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    // Creating a table with a parent and a name also inserts the item "t" there, so the test does
    // not insert it. Its type is 48, 'H', and its value is the range of the nested table: 8 + 4 +
    // 24 = 36 bytes, from 64 to 100.
    g_autoptr(GvdbTable) nested = gvdb_builder_table_new(table, "t");
    gvdb_builder_insert_string(nested, "k", "v");

    // The nested table's chunks follow the key segment of its item, before anything else.
    const char* expected =
        "47566172 69616e74 00000000 00000000 18000000 3c000000"    // root {24, 60}
        "00000028 01000000 00000000"                               // one bucket
        "19b60200 ffffffff 3c000000 0100 48 00 40000000 64000000"  // "t": 'H' {64, 100}
        "74 000000"                                                // "t", padding to 64
        "00000028 01000000 00000000"                               // nested table
        "10b60200 ffffffff 64000000 0100 76 00 68000000 6c000000"  // "k": value {104, 108}
        "6b 000000"                                                // "k", padding to 104
        "76000073";                                                // "v\0", 0, "s"
    EXPECT_EQ(hex(contents(table)), hex(unhex(expected)));
}

TEST(GvdbBuilder, BucketStartsCoverEmptyBucketsAndKeepInsertionOrder) {
    // Hashes mod 3: "d" 1, "a" 1, "b" 2; bucket 0 stays empty.
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    for (const char* key : {"d", "a", "b"}) gvdb_builder_insert_string(table, key, key);
    const std::string file = contents(table);
    // The root table starts at 24, so its bucket count is at 28, the three starts at 32, 36 and
    // 40, and the first item at 44.
    EXPECT_EQ(u32_at(file, 28), 3u);
    EXPECT_EQ(u32_at(file, 32), 0u);
    // Bucket 1 also starts at item 0, because the empty bucket 0 before it takes no items; bucket
    // 2 starts after "d" and "a".
    EXPECT_EQ(u32_at(file, 36), 0u);
    EXPECT_EQ(u32_at(file, 40), 2u);
    EXPECT_EQ(u32_at(file, 44), gvdb_hash("d"));
    // "d" and "a" share a bucket, and "d" comes first because it was inserted first; sorting by
    // hash or key would turn them round.
    EXPECT_EQ(u32_at(file, 44 + 24), gvdb_hash("a"));
    EXPECT_EQ(u32_at(file, 44 + 48), gvdb_hash("b"));
    expect_layout_rules(file);
}

TEST(GvdbBuilder, HashTakesBytesAsSigned) {
    EXPECT_EQ(gvdb_hash(""), 5381u);
    // One step multiplies by 33 and adds the byte: 5381 * 33 + 47 = 177620.
    EXPECT_EQ(gvdb_hash("/"), 177620u);
    EXPECT_EQ(gvdb_hash("\xc3\xa9"), 5857809u);  // 5381*33 - 61, *33 - 87
    // As signed bytes these are -128 and 127, so the hashes are 177445 and 177700. With unsigned
    // bytes the order would be reversed.
    EXPECT_LT(gvdb_hash("\x80"), gvdb_hash("\x7f"));
}

TEST(GvdbBuilder, ByteSwappedFormSwapsSignatureAndValuesOnly) {
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    gvdb_item_set_value(gvdb_builder_insert(table, "u"), g_variant_new_uint32(0x01020304));
    const std::string plain = contents(table, FALSE);
    const std::string swapped = contents(table, TRUE);
    // Header 24, table 8 + 4 + 24, key 1, padding 3 and value 6 make 70. The value therefore
    // starts at 64: four bytes of number, a zero and the type letter.
    ASSERT_EQ(plain.size(), 70u);
    EXPECT_EQ(plain.substr(0, 8), "GVariant");
    EXPECT_EQ(swapped.substr(0, 8), "raVGtnai");
    EXPECT_EQ(hex(plain.substr(64)), "040302010075");
    EXPECT_EQ(hex(swapped.substr(64)), "010203040075");
    // Offsets 8 to 63 hold the version, the pointers, the items and the key. They are
    // little-endian in both forms, so a swap that touched them would fail here.
    EXPECT_EQ(plain.substr(8, 56), swapped.substr(8, 56));
}

TEST(GvdbBuilder, ChildrenAreInByteOrderWhateverTheInsertionOrder) {
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    GvdbItem* root = gvdb_builder_insert(table, "/");
    GvdbItem* dir = gvdb_builder_insert(table, "/d/");
    gvdb_item_set_parent(dir, root);
    // The order is mixed on purpose, with an upper-case name, a name that is a prefix of another,
    // and one starting with a byte above 0x7f.
    for (const char* key : {"/d/b", "/d/\xc3\xa9", "/d/a", "/d/B", "/d/a0"}) {
        GvdbItem* item = gvdb_builder_insert(table, key);
        gvdb_item_set_parent(item, dir);
        gvdb_item_set_value(item, resource_value(key));
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GBytes) bytes = gvdb_table_get_contents(table, FALSE, &error);
    g_autoptr(GResource) resource = g_resource_new_from_data(bytes, &error);
    ASSERT_NE(resource, nullptr) << error->message;
    g_auto(GStrv) children =
        g_resource_enumerate_children(resource, "/d/", G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
    ASSERT_NE(children, nullptr);
    std::vector<std::string> got(children, children + g_strv_length(children));
    // By unsigned byte: 42, 61, 61 30, 62, c3. A signed comparison would put the last name first.
    EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "a0", "b", "\xc3\xa9"}));
}

// Collects GIO's critical messages for as long as it lives. The handler keeps the object's
// address, so the object must stay where it was made, and the destructor removes the handler
// before that address goes stale.
struct CapturedCriticals {
    std::vector<std::string> messages;
    guint handler = 0;
    CapturedCriticals() {
        handler = g_log_set_handler(
            "GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL),
            [](const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
                static_cast<CapturedCriticals*>(self)->messages.emplace_back(message);
            },
            this);
    }
    ~CapturedCriticals() { g_log_remove_handler("GLib-GIO", handler); }
};

TEST(GvdbBuilder, RefusedItemChangesAreReportedAndChangeNothing) {
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    g_autoptr(GvdbTable) other = gvdb_builder_table_new(nullptr, nullptr);
    GvdbItem* dir = gvdb_builder_insert(table, "/a/");
    GvdbItem* value = gvdb_builder_insert(table, "/a/v");
    gvdb_item_set_value(value, g_variant_new_string("x"));
    GvdbItem* stray = gvdb_builder_insert(table, "/b");
    gvdb_item_set_parent(value, dir);
    // Taken once the valid link is made, as this is the state that each refused call must leave
    // behind.
    const std::string before = contents(table);

    struct Case {
        const char* expected;
        // A plain function pointer, so the lambdas cannot capture and get the items as arguments.
        void (*act)(GvdbTable* other, GvdbItem* dir, GvdbItem* value, GvdbItem* stray);
    };
    // In order: a second value, a table on an item with a value, a table on an item with a child,
    // a parent whose key is no prefix of "/b", a parent that holds a value, and a second parent.
    const Case cases[] = {
        {"!item->value && !item->table && !item->child",
         [](GvdbTable*, GvdbItem*, GvdbItem* v, GvdbItem*) {
             gvdb_item_set_value(v, g_variant_new_string("y"));
         }},
        {"!item->value && !item->table && !item->child",
         [](GvdbTable* o, GvdbItem*, GvdbItem* v, GvdbItem*) { gvdb_item_set_hash_table(v, o); }},
        {"!item->value && !item->table && !item->child",
         [](GvdbTable* o, GvdbItem* d, GvdbItem*, GvdbItem*) { gvdb_item_set_hash_table(d, o); }},
        {"g_str_has_prefix (item->key, parent->key)",
         [](GvdbTable*, GvdbItem* d, GvdbItem*, GvdbItem* s) { gvdb_item_set_parent(s, d); }},
        {"!parent->value && !parent->table",
         [](GvdbTable*, GvdbItem*, GvdbItem* v, GvdbItem*) {
             // "/a/v" is a prefix of itself, so only the parent check can refuse this.
             gvdb_item_set_parent(v, v);
         }},
        {"!item->parent && !item->sibling",
         [](GvdbTable*, GvdbItem* d, GvdbItem* v, GvdbItem*) { gvdb_item_set_parent(v, d); }},
    };
    for (const Case& c : cases) {
        // New for each case, so the count of one refers to this call alone.
        CapturedCriticals criticals;
        c.act(other, dir, value, stray);
        ASSERT_EQ(criticals.messages.size(), 1u) << c.expected;
        EXPECT_NE(criticals.messages[0].find(c.expected), std::string::npos)
            << criticals.messages[0];
        EXPECT_EQ(hex(contents(table)), hex(before)) << c.expected;
    }
}

TEST(GvdbBuilder, OversizedKeySegmentIsRefused) {
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    // One byte more than the 16-bit key size field can express. The item has no parent, so its
    // whole key is the segment.
    const std::string key(65536, 'k');
    gvdb_builder_insert_string(table, key.c_str(), "v");
    g_autoptr(GError) error = nullptr;
    // Inserting the key is accepted; the limit is reported only when the table is serialised.
    g_autoptr(GBytes) bytes = gvdb_table_get_contents(table, FALSE, &error);
    EXPECT_EQ(bytes, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find("65535"), std::string::npos);

    // 65535 bytes still fit.
    g_autoptr(GvdbTable) fits = gvdb_builder_table_new(nullptr, nullptr);
    gvdb_builder_insert_string(fits, key.substr(1).c_str(), "v");
    EXPECT_FALSE(contents(fits).empty());
}

TEST(GvdbBuilder, WriteFailureReturnsFileError) {
    test_support::TempDir dir;
    g_autoptr(GvdbTable) table = gvdb_builder_table_new(nullptr, nullptr);
    g_autoptr(GError) error = nullptr;
    // The parent directories do not exist, so the file cannot be created.
    EXPECT_FALSE(gvdb_table_write_contents(table, (dir / "missing/dir/x").c_str(), FALSE, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_FILE_ERROR);
}

// A few thousand resources under random keys, non-ASCII ones among them, a third compressed:
// GIO's reader finds every one, with its size, flags and bytes, and lists every directory.
TEST(GvdbBuilder, RandomBundleReadsBackThroughGio) {
    // A fixed seed gives the same bundle on each run, so a failure can be repeated.
    std::mt19937 rng(20240611);
    const std::vector<std::string> parts = {"a", "b",    "org", "x.y", "日本",
                                            "é", "ß",    "a b", "Z",   "0",
                                            "~", "data", "ünï", "q-r", "long_name"};
    auto pick = [&](gsize n) { return static_cast<gsize>(rng() % n); };

    FileTable files;
    std::map<std::string, std::string> expected_data;
    while (expected_data.size() < 3000) {
        std::string key;
        const gsize depth = 1 + pick(4);
        for (gsize i = 0; i < depth; i++) key += "/" + parts[pick(parts.size())];
        // None of the directory names is an "f" followed by digits, so a file's key can never
        // coincide with a directory's path.
        key += "/f" + std::to_string(pick(5000));
        // The table must not get a key twice; a repeated one is dropped and the loop draws again
        // until there are 3000.
        if (expected_data.count(key)) continue;
        // From 0 to 299 random bytes, so empty data and zero bytes inside the data are covered.
        std::string data(pick(300), '\0');
        for (char& c : data) c = static_cast<char>(rng());
        ResourceFile file;
        file.key = key;
        file.size = static_cast<guint32>(data.size());
        if (pick(3) == 0) {
            uLongf len = compressBound(data.size());
            std::string out(len, '\0');
            ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &len,
                                reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
                      Z_OK);
            file.content = g_bytes_new(out.data(), len);
            file.flags = kResourceFlagCompressed;
        } else {
            file.content = g_bytes_new(data.c_str(), data.size() + 1);
        }
        // Keeps the uncompressed bytes, as the lookup through GIO is expected to undo the
        // compression.
        expected_data[key] = data;
        files.add(std::move(file));
    }

    g_autoptr(GvdbTable) table = resource_table_build(files);
    const std::string image = contents(table);
    expect_layout_rules(image);

    // The file written in place and asynchronously holds the same bytes.
    test_support::TempDir dir;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(gvdb_table_write_contents(table, (dir / "sync").c_str(), FALSE, &error));
    EXPECT_EQ(test_support::read_file(dir / "sync"), image);
    // Carries the state into the callback, which cannot capture. It may live on the stack because
    // the loop below runs until the callback has quit it.
    struct Done {
        GMainLoop* loop;
        gboolean ok;
        GvdbTable* table;
    } done = {g_main_loop_new(nullptr, FALSE), FALSE, table};
    gvdb_table_write_contents_async(
        table, (dir / "async").c_str(), FALSE, nullptr,
        [](GObject*, GAsyncResult* result, gpointer user_data) {
            auto* d = static_cast<Done*>(user_data);
            d->ok = gvdb_table_write_contents_finish(d->table, result, nullptr);
            g_main_loop_quit(d->loop);
        },
        &done);
    g_main_loop_run(done.loop);
    g_main_loop_unref(done.loop);
    EXPECT_TRUE(done.ok);
    EXPECT_EQ(test_support::read_file(dir / "async"), image);

    // Same input, same bytes.
    g_autoptr(GvdbTable) again = resource_table_build(files);
    EXPECT_EQ(contents(again), image);

    g_autoptr(GBytes) bytes = g_bytes_new(image.data(), image.size());
    g_autoptr(GResource) resource = g_resource_new_from_data(bytes, &error);
    ASSERT_NE(resource, nullptr) << error->message;

    std::map<std::string, std::set<std::string>> expected_children;
    for (const auto& [key, data] : expected_data) {
        g_autoptr(GBytes) found =
            g_resource_lookup_data(resource, key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
        ASSERT_NE(found, nullptr) << key << ": " << error->message;
        gsize size = 0;
        const auto* p = static_cast<const char*>(g_bytes_get_data(found, &size));
        ASSERT_EQ(std::string(p, size), data) << key;

        gsize info_size = 0;
        guint32 flags = 0;
        ASSERT_TRUE(g_resource_get_info(resource, key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE,
                                        &info_size, &flags, nullptr));
        // The recorded size is that of the original data, for compressed resources too.
        EXPECT_EQ(info_size, data.size());

        // Climbs from the key to the root and notes each name under its directory. For "/a/b/f1"
        // it puts "f1" under "/a/b/", then "b/" under "/a/", and the line after the loop puts "a/"
        // under "/". Directory names keep their slash, as GIO lists them that way.
        std::string child = key;
        for (gsize slash = key.rfind('/'); slash != std::string::npos && slash > 0;
             slash = key.rfind('/', slash - 1)) {
            const std::string parent = key.substr(0, slash + 1);
            // A set, because many files share a directory and would otherwise enter its name again
            // and again.
            expected_children[parent].insert(child.substr(slash + 1));
            child = parent;
        }
        expected_children["/"].insert(child.substr(1));
    }
    for (const auto& [dir_key, names] : expected_children) {
        g_auto(GStrv) children = g_resource_enumerate_children(
            resource, dir_key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
        ASSERT_NE(children, nullptr) << dir_key << ": " << error->message;
        std::vector<std::string> got(children, children + g_strv_length(children));
        // The set is sorted by unsigned byte, so this compares the order of the children as well
        // as their names.
        EXPECT_EQ(got, std::vector<std::string>(names.begin(), names.end())) << dir_key;
    }
}

}  // namespace
