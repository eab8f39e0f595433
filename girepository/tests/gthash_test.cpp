/* The directory index as cmph builds it must be readable by libgirepository: a typelib made by
 * hand around the section, with tables of several sizes, is validated and every entry found by
 * name through the runtime. */
#include "gthash.h"

#include "gitypelib-runtime.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Builds typelib images byte by byte, has the hash builder add the directory index, and checks
// that libgirepository finds entries by name through it. Image is a growing buffer addressed by
// offsets: space is reserved first and the put methods fill it in, often once a later offset is
// known. make_constants_typelib assembles an image and load hands a copy to the default
// repository, after which the tests look names up. That repository is shared by the whole process,
// so each loaded image needs a namespace name of its own.
struct Image
{
  std::vector<guint8> bytes;

  guint32
  align4 ()
  {
    // A buffer of 10 bytes gets two zero bytes and 12 is returned; an aligned buffer stays as it
    // is.
    while (bytes.size () % 4)
      bytes.push_back (0);
    return bytes.size ();
  }
  void
  put16 (guint32 at, guint16 v)
  {
    // Overwrites bytes that must already be reserved, in the byte order of the machine.
    memcpy (&bytes[at], &v, 2);
  }
  void
  put32 (guint32 at, guint32 v)
  {
    memcpy (&bytes[at], &v, 4);
  }
  guint32
  reserve (guint32 n)
  {
    guint32 at = bytes.size ();
    // Growing may move the storage, so callers keep offsets rather than pointers. The new bytes
    // are zero, and fields that are never set rely on that.
    bytes.resize (at + n, 0);
    return at;
  }
  guint32
  string (const std::string &s)
  {
    // The extra byte is the terminating zero, already there from reserve. "c0" takes 3 bytes and
    // one byte of padding, so the next item starts aligned.
    guint32 at = reserve (s.size () + 1);
    memcpy (&bytes[at], s.c_str (), s.size ());
    align4 ();
    return at;
  }
};

/* A typelib of n int32 constants named c0, c1, ...; with_index adds the hash section. */
std::vector<guint8>
make_constants_typelib (const std::string &ns, guint n, bool with_index)
{
  static const guint16 blob_sizes[18]
      = { 12, 20, 12, 16, 20, 16, 16, 16, 12, 12, 24, 16, 8, 24, 32, 60, 40, 40 };
  Image img;
  img.reserve (112);
  memcpy (&img.bytes[0], "GOBJ\nMETADATA\r\n\032", 16);
  img.bytes[16] = 4;
  img.put16 (20, n);
  img.put16 (22, n);
  for (int i = 0; i < 18; i++)
    img.put16 (60 + 2 * i, blob_sizes[i]);
  img.put32 (44, img.string (ns));
  img.put32 (48, img.string ("1.0"));
  guint32 sections = img.align4 ();
  // The section list has room for two entries of id and offset. The second stays zero and ends the
  // list; without an index the first one stays zero too.
  img.reserve (16);
  img.put32 (96, sections);
  guint32 directory = img.reserve (12 * n);
  img.put32 (24, directory);

  GITypelibHashBuilder *builder = _gi_typelib_hash_builder_new ();
  for (guint i = 0; i < n; i++)
    {
      std::string name = "c" + std::to_string (i);
      guint32 blob = img.reserve (24);
      guint32 value = img.reserve (4);
      img.put32 (value, i);
      guint32 name_at = img.string (name);
      // Directory entries are 12 bytes long and positions count from 0, so entry 3 starts 36 bytes
      // into the directory. The builder gets the same i as the position.
      guint32 entry = directory + 12 * i;
      img.put16 (entry, 9);
      img.put16 (entry + 2, 1);
      img.put32 (entry + 4, name_at);
      img.put32 (entry + 8, blob);
      img.put16 (blob, 9);
      img.put32 (blob + 4, name_at);
      img.put32 (blob + 8, GI_TYPE_TAG_INT32 << 27);
      img.put32 (blob + 12, 4);
      img.put32 (blob + 16, value);
      _gi_typelib_hash_builder_add_string (builder, name.c_str (), i);
    }
  img.put32 (32, img.align4 ());
  if (with_index && _gi_typelib_hash_builder_prepare (builder))
    {
      // The packed size need not be a multiple of 4: 114 becomes 116, and pack clears the added
      // bytes as well.
      guint32 size = (_gi_typelib_hash_builder_get_buffer_size (builder) + 3) & ~3u;
      guint32 at = img.reserve (size);
      img.put32 (sections, 1);
      img.put32 (sections + 4, at);
      // The pointer is taken after the last growth of the buffer, since reserve may move it. The
      // align4 call above makes the offset a multiple of 4, which pack asserts for the address.
      _gi_typelib_hash_builder_pack (builder, &img.bytes[at], size);
    }
  _gi_typelib_hash_builder_destroy (builder);
  img.put32 (40, img.bytes.size ());
  return img.bytes;
}

/* Loads the image into the default repository; the typelib then belongs to it. */
void
load (const std::vector<guint8> &bytes)
{
  g_autoptr (GError) error = nullptr;
  // The typelib frees its memory when it goes away, so it needs a heap copy instead of the
  // vector's storage.
  guint8 *copy = static_cast<guint8 *> (g_memdup2 (bytes.data (), bytes.size ()));
  GITypelib *typelib = g_typelib_new_from_memory (copy, bytes.size (), &error);
  ASSERT_NE (typelib, nullptr) << error->message;
  ASSERT_TRUE (g_typelib_validate (typelib, &error)) << error->message;
  ASSERT_NE (g_irepository_load_typelib (nullptr, typelib, GIRepositoryLoadFlags (0), &error),
             nullptr)
      << error->message;
}

class HashSectionSizes : public ::testing::TestWithParam<guint>
{
};

TEST_P (HashSectionSizes, RuntimeFindsEveryEntryThroughOurIndex)
{
  guint n = GetParam ();
  std::string ns = "HashCheck" + std::to_string (n);
  std::vector<guint8> bytes = make_constants_typelib (ns, n, true);
  guint32 sections, section_id;
  memcpy (&sections, &bytes[96], 4);
  memcpy (&section_id, &bytes[sections], 4);
  EXPECT_EQ (section_id, n > 0 ? 1u : 0u);
  load (bytes);
  // A fatal assertion inside load returns from load alone, so the test has to stop itself.
  if (HasFatalFailure ())
    return;
  EXPECT_EQ (g_irepository_get_n_infos (nullptr, ns.c_str ()), gint (n));
  for (guint i = 0; i < n; i++)
    {
      std::string name = "c" + std::to_string (i);
      GIBaseInfo *info = g_irepository_find_by_name (nullptr, ns.c_str (), name.c_str ());
      ASSERT_NE (info, nullptr) << name;
      EXPECT_STREQ (g_base_info_get_name (info), name.c_str ());
      GIArgument value;
      g_constant_info_get_value (reinterpret_cast<GIConstantInfo *> (info), &value);
      EXPECT_EQ (value.v_int32, gint32 (i));
      g_base_info_unref (info);
    }
  // An unknown name still hashes to some slot, so finding nothing depends on comparing the name of
  // the entry that the slot leads to.
  EXPECT_EQ (g_irepository_find_by_name (nullptr, ns.c_str (), "missing"), nullptr);
}

// Size 0 covers a typelib without an index, 1 to 3 the smallest tables and 5000 a large one.
INSTANTIATE_TEST_SUITE_P (Tables, HashSectionSizes, ::testing::Values (0u, 1u, 2u, 3u, 5000u));

TEST (HashSection, LookupsGoThroughTheIndexNotASearch)
{
  /* Zeroing the position table must break lookups of every name but the first one: proof that
   * the runtime reads our section instead of scanning the directory. */
  std::vector<guint8> bytes = make_constants_typelib ("HashProbe", 50, true);
  guint32 sections;
  memcpy (&sections, &bytes[96], 4);
  guint32 id, at;
  memcpy (&id, &bytes[sections], 4);
  memcpy (&at, &bytes[sections + 4], 4);
  ASSERT_EQ (id, 1u);
  guint32 dirmap;
  memcpy (&dirmap, &bytes[at], 4);
  // With the table cleared, each lookup leads to position 0, the entry c0. The name comparison
  // then rejects the other 49 names, so exactly one is found.
  memset (&bytes[at + dirmap], 0, 2 * 50);
  load (bytes);
  int found = 0;
  for (int i = 0; i < 50; i++)
    {
      std::string name = "c" + std::to_string (i);
      GIBaseInfo *info = g_irepository_find_by_name (nullptr, "HashProbe", name.c_str ());
      if (info)
        {
          found++;
          g_base_info_unref (info);
        }
    }
  EXPECT_EQ (found, 1);
}

TEST (HashSection, SearchGivesEachNameItsPositionAndRepeatsTakeTheLaterOne)
{
  GITypelibHashBuilder *builder = _gi_typelib_hash_builder_new ();
  for (guint i = 0; i < 300; i++)
    _gi_typelib_hash_builder_add_string (builder, ("n" + std::to_string (i)).c_str (), i);
  // The second n7 changes its value and adds no key, so the table below still has 300 slots, or
  // 600 bytes.
  _gi_typelib_hash_builder_add_string (builder, "n7", 1000);
  ASSERT_TRUE (_gi_typelib_hash_builder_prepare (builder));
  // A second call returns the stored result without building the function again.
  EXPECT_TRUE (_gi_typelib_hash_builder_prepare (builder));
  guint32 size = _gi_typelib_hash_builder_get_buffer_size (builder);
  // Elements of 4 bytes give the buffer the alignment that pack and the search assert.
  std::vector<guint32> mem ((size + 3) / 4 + 1);
  auto *bytes = reinterpret_cast<guint8 *> (mem.data ());
  _gi_typelib_hash_builder_pack (builder, bytes, size);
  guint32 dirmap;
  memcpy (&dirmap, bytes, 4);
  EXPECT_EQ (dirmap % 4, 0u);
  EXPECT_EQ (size, dirmap + 2 * 300);
  for (guint i = 0; i < 300; i++)
    EXPECT_EQ (_gi_typelib_hash_search (bytes, ("n" + std::to_string (i)).c_str (), 300),
               i == 7 ? 1000 : i);
  _gi_typelib_hash_builder_destroy (builder);
}

TEST (HashSection, EmptyTableIsNotBuildable)
{
  GITypelibHashBuilder *builder = _gi_typelib_hash_builder_new ();
  EXPECT_FALSE (_gi_typelib_hash_builder_prepare (builder));
  _gi_typelib_hash_builder_destroy (builder);
}

} // namespace
