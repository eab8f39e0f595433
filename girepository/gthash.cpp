/* Directory index section: cmph BDZ hash followed by a table of u16 directory positions. */
#include "gthash.h"

#include <cmph.h>

#include <cstring>
#include <string>
#include <vector>

// Collects names with 16-bit positions, packs them into one block of memory and finds names in it
// again. Names are added first; prepare then builds the cmph function and fixes the sizes, which
// the size query and pack rely on, and destroy ends the builder's life. The block holds a 4-byte
// offset, the packed hash and, at that offset, the position table. Searching needs just this block
// and the number of entries, not the builder.
struct GITypelibHashBuilder
{
  gboolean prepared = FALSE;
  gboolean buildable = FALSE;
  cmph_t *c = nullptr;
  GHashTable *strings = nullptr; /* owned name -> position */
  guint32 dirmap_offset = 0;
  guint32 packed_size = 0;
};

GITypelibHashBuilder *
_gi_typelib_hash_builder_new (void)
{
  auto *builder = new GITypelibHashBuilder;
  builder->strings = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  return builder;
}

void
_gi_typelib_hash_builder_add_string (GITypelibHashBuilder *builder, const char *str, guint16 value)
{
  g_return_if_fail (builder->c == NULL);
  // For a name already present, GLib frees this new copy and replaces the value: the later
  // position wins and the key count stays the same.
  g_hash_table_insert (builder->strings, g_strdup (str), GUINT_TO_POINTER (value));
}

gboolean
_gi_typelib_hash_builder_prepare (GITypelibHashBuilder *builder)
{
  if (builder->prepared)
    return builder->buildable;

  guint n = g_hash_table_size (builder->strings);
  g_assert (n <= 65536);
  builder->prepared = TRUE;

  /* cmph cannot build a function over an empty key set: such a typelib simply has no index. */
  if (n == 0)
    {
      builder->buildable = FALSE;
      return FALSE;
    }

  std::vector<char *> keys;
  keys.reserve (n);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, builder->strings);
  while (g_hash_table_iter_next (&iter, &key, &value))
    keys.push_back (static_cast<char *> (key));

  // The adapter works on the key pointers owned by the string table, so the table must stay
  // unchanged until cmph_new has returned.
  cmph_io_adapter_t *io = cmph_io_vector_adapter (keys.data (), n);
  cmph_config_t *config = cmph_config_new (io);
  cmph_config_set_algo (config, CMPH_BDZ);
  builder->c = cmph_new (config);
  cmph_config_destroy (config);
  cmph_io_vector_adapter_destroy (io);

  if (builder->c == nullptr)
    {
      builder->buildable = FALSE;
      return FALSE;
    }

  g_assert (cmph_size (builder->c) == n);
  builder->buildable = TRUE;
  guint32 offset = 4 + cmph_packed_size (builder->c);
  // The position table starts at a multiple of 4 and takes 2 bytes per name: with 101 bytes of
  // packed hash and 3 names, 105 is rounded up to 108 and packed_size is 114.
  builder->dirmap_offset = (offset + 3) & ~3u;
  builder->packed_size = builder->dirmap_offset + 2 * n;
  return TRUE;
}

guint32
_gi_typelib_hash_builder_get_buffer_size (GITypelibHashBuilder *builder)
{
  g_return_val_if_fail (builder->prepared, 0);
  g_return_val_if_fail (builder->buildable, 0);
  return builder->packed_size;
}

void
_gi_typelib_hash_builder_pack (GITypelibHashBuilder *builder, guint8 *mem, guint32 len)
{
  g_assert (len >= builder->packed_size);
  g_assert ((GPOINTER_TO_SIZE (mem) & 3) == 0);

  memset (mem, 0, len);
  memcpy (mem, &builder->dirmap_offset, sizeof (guint32));
  guint8 *packed = mem + sizeof (guint32);
  cmph_pack (builder->c, packed);

  guint n = g_hash_table_size (builder->strings);
  GHashTableIter iter;
  gpointer key, value;
  g_hash_table_iter_init (&iter, builder->strings);
  while (g_hash_table_iter_next (&iter, &key, &value))
    {
      auto *name = static_cast<const char *> (key);
      // The slot comes from the packed function itself, the one the search uses, because iteration
      // order says nothing about hash order.
      guint32 h = cmph_search_packed (packed, name, strlen (name));
      g_assert (h < n);
      guint16 position = GPOINTER_TO_UINT (value);
      memcpy (mem + builder->dirmap_offset + 2 * h, &position, sizeof (guint16));
    }
}

void
_gi_typelib_hash_builder_destroy (GITypelibHashBuilder *builder)
{
  if (builder->c != nullptr)
    cmph_destroy (builder->c);
  g_hash_table_destroy (builder->strings);
  delete builder;
}

guint16
_gi_typelib_hash_search (guint8 *memory, const char *str, guint n_entries)
{
  g_assert ((GPOINTER_TO_SIZE (memory) & 3) == 0);
  guint32 dirmap_offset;
  memcpy (&dirmap_offset, memory, sizeof (guint32));
  guint32 h = cmph_search_packed (memory + sizeof (guint32), str, strlen (str));
  // A name that was never added still hashes to some number, so the caller must compare the name
  // at the returned position. Slot 0 keeps the read inside a table of at least one entry.
  if (h >= n_entries)
    h = 0;
  guint16 position;
  memcpy (&position, memory + dirmap_offset + 2 * h, sizeof (guint16));
  return position;
}
