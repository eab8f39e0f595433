/* The module record and the typelib writer: header, directory, entry data, attribute table and
 * the directory index, assembled in one zero-filled image. */
#include "girmodule.h"

#include "girdebug.h"
#include "gthash.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

// These sizes fix the layout that the rest of the writer computes offsets from, so they must agree
// with the fields written by hand below. The section table has room for two slots of 8 bytes.
static const guint32 HEADER_SIZE = 112;
static const guint32 SECTION_TABLE_SIZE = 16;
static const guint32 DIR_ENTRY_SIZE = 12;
static const guint32 ATTRIBUTE_SIZE = 12;

// The optional texts may be null and become empty, which later leaves their header fields zero or,
// for the version, writes an empty string. The name must not be null.
std::unique_ptr<GIrModule>
_g_ir_module_new (const char *name, const char *version, const char *shared_library,
                  const char *c_prefix)
{
  auto module = std::make_unique<GIrModule> ();
  module->name = name;
  module->version = version ? version : "";
  module->shared_library = shared_library ? shared_library : "";
  module->c_prefix = c_prefix ? c_prefix : "";
  return module;
}

void
_g_ir_module_add_include_module (GIrModule *module, GIrModule *include_module)
{
  // The newest include goes to the front. For an alias that several includes define, the one added
  // last wins. Names are copied now, so what include_module gains later does not appear here.
  module->include_modules.insert (module->include_modules.begin (), include_module);
  for (const auto &[key, value] : include_module->aliases)
    module->aliases[key] = value;
  for (const std::string &key : include_module->pointer_structures)
    module->pointer_structures.insert (key);
  for (const std::string &key : include_module->disguised_structures)
    module->disguised_structures.insert (key);
}

void
_g_ir_module_fatal (GIrTypelibBuild *build, guint line, const char *msg, ...)
{
  va_list args;
  va_start (args, msg);
  g_autofree char *message = g_strdup_vprintf (msg, args);
  va_end (args);

  g_autoptr (GString) context = g_string_new (nullptr);
  if (line != 0)
    g_string_append_printf (context, "%d: ", gint (line));
  if (!build->stack.empty ())
    {
      g_string_append (context, "In ");
      for (gsize i = 0; i < build->stack.size (); i++)
        {
          if (i > 0)
            g_string_append_c (context, '.');
          g_string_append (context, build->stack[i]->name.c_str ());
        }
      g_string_append (context, ": ");
    }
  g_printerr ("%s-%s.gir:%serror: %s\n", build->module->name.c_str (),
              build->module->version.c_str (), context->str, message);
  exit (1);
}

static void
alloc_section (GIrTypelibBuild *build, guint32 section_table, guint32 id, guint32 offset)
{
  // Zero marks a free slot, so it cannot serve as an id.
  g_assert (id != 0);
  for (guint32 slot = section_table; slot < section_table + SECTION_TABLE_SIZE; slot += 8)
    {
      guint32 current;
      memcpy (&current, build->data + slot, 4);
      // The first free slot is taken. This works because the image starts out zero-filled; with
      // both slots in use, the assertion below the loop is reached.
      if (current == 0)
        {
          _g_ir_put32 (build, slot, id);
          _g_ir_put32 (build, slot + 4, offset);
          return;
        }
    }
  g_assert_not_reached ();
}

static void
add_directory_index_section (GIrTypelibBuild *build, guint32 section_table, guint32 directory,
                             guint16 n_local_entries, guint32 *offset2)
{
  // Maps each name to its position in the directory, for the first n_local_entries only, so
  // cross-references added during writing cannot be found through the index.
  GITypelibHashBuilder *dirindex = _gi_typelib_hash_builder_new ();
  for (guint16 i = 0; i < n_local_entries; i++)
    {
      // The offset of the name is the second 32-bit word of a directory entry, where write_entries
      // puts it.
      guint32 name;
      memcpy (&name, build->data + directory + DIR_ENTRY_SIZE * i + 4, 4);
      _gi_typelib_hash_builder_add_string (dirindex, reinterpret_cast<char *> (build->data + name),
                                           i);
    }

  // If the hash cannot be prepared, the section slot stays zero and the typelib simply has no
  // index.
  if (_gi_typelib_hash_builder_prepare (dirindex))
    {
      alloc_section (build, section_table, 1, *offset2);
      guint32 size = ALIGN_VALUE (_gi_typelib_hash_builder_get_buffer_size (dirindex), 4);
      // The sum is made in 64 bits so that passing 4 GiB is noticed instead of wrapping to a small
      // size.
      guint64 new_size = guint64 (*offset2) + size;
      if (new_size > G_MAXUINT32)
        _g_ir_module_fatal (build, 0, "typelib larger than 4 GiB");
      // The image may move here, so later writes must start from build->data again and not from an
      // earlier pointer.
      build->data = static_cast<guint8 *> (g_realloc (build->data, new_size));
      build->data_size = guint32 (new_size);
      _gi_typelib_hash_builder_pack (dirindex, build->data + *offset2, size);
      *offset2 += size;
    }
  _gi_typelib_hash_builder_destroy (dirindex);
}

static guint32
text_size (const std::string &s)
{
  // Counts the terminator and rounds up to 4: "abc" takes 4 bytes and "abcd" takes 8.
  return ALIGN_VALUE (s.size () + 1, 4);
}

/* The number of directory entries, refused beyond what a typelib counts in 16 bits. */
static guint16
count_entries (GIrTypelibBuild *build, gsize n)
{
  if (n > G_MAXUINT16)
    _g_ir_module_fatal (build, 0, "%" G_GSIZE_FORMAT " entries do not fit in a typelib", n);
  return guint16 (n);
}

/* The header's dependency list: "Name-Version" of each include, '|' between them. */
static std::string
joined_dependencies (GIrModule *module)
{
  g_autoptr (GString) deps = g_string_new (nullptr);
  for (const std::string &dep : module->dependencies)
    {
      if (dep == module->name)
        continue;
      // The separator is written only when something precedes it, so a list never starts with '|'.
      // No dependencies give an empty string, and the header field then stays zero.
      if (deps->len)
        g_string_append_c (deps, '|');
      g_string_append (deps, dep.c_str ());
    }
  return deps->str;
}

/* Forgets what an earlier attempt wrote: strings, shared types, attributes and the image. */
static void
reset_build (GIrTypelibBuild *build)
{
  // Runs before every attempt, the first included, where there is nothing yet to free or clear.
  _g_ir_node_reset_counters ();
  build->strings.clear ();
  build->types.clear ();
  build->type_keys.clear ();
  build->type_key_numbers.clear ();
  // The offsets must be cleared before the list is, since the list is what leads to these nodes.
  // Directory entries have theirs cleared in allocate_image.
  for (GIrNode *node : build->nodes_with_attributes)
    node->offset = 0;
  build->nodes_with_attributes.clear ();
  build->n_attributes = 0;
  g_free (build->data);
  build->data = nullptr;
  build->stack.clear ();
}

/* A zero-filled image as large as the header, its strings, the section table, the directory
 * and the full size of every entry. */
static void
allocate_image (GIrTypelibBuild *build, GIrModule *module, const std::string &dependencies,
                guint16 n_entries)
{
  // These terms must follow the same conditions as write_header: name and version are counted even
  // when empty, the other strings only when present. Otherwise the strings would use room meant
  // for the entries.
  guint64 header_strings = text_size (module->name) + text_size (module->version);
  if (!dependencies.empty ())
    header_strings += text_size (dependencies);
  if (!module->shared_library.empty ())
    header_strings += text_size (module->shared_library);
  if (!module->c_prefix.empty ())
    header_strings += text_size (module->c_prefix);
  guint64 entries_size = 0;
  for (GIrNode *node : module->entries)
    entries_size += _g_ir_node_get_full_size (node);
  // The extra 4 bytes cover rounding the section table up to a multiple of 4. The entry sizes are
  // upper bounds, and the surplus is cut off at the end of the build.
  guint64 size = HEADER_SIZE + header_strings + SECTION_TABLE_SIZE + 4
                 + guint64 (DIR_ENTRY_SIZE) * n_entries + entries_size;
  if (size > G_MAXUINT32)
    _g_ir_module_fatal (build, 0, "typelib larger than 4 GiB");
  g_message ("allocating %d bytes (%d header, %d directory, %d entries)\n", gint (size),
             gint (HEADER_SIZE), gint (DIR_ENTRY_SIZE * n_entries), gint (entries_size));

  // Zero filling matters: unused section slots and the offsets of absent strings are never written
  // and must read as 0.
  build->data = static_cast<guint8 *> (g_malloc0 (size));
  build->data_size = guint32 (size);
  // Offsets from an abandoned attempt would refer to an image that no longer exists.
  for (GIrNode *node : module->entries)
    node->offset = 0;
}

/* The fixed header and its strings; returns where the strings end. */
static guint32
write_header (GIrTypelibBuild *build, GIrModule *module, const std::string &dependencies,
              guint16 n_entries, guint16 n_local_entries)
{
  static const guint16 blob_sizes[18]
      = { 12, 20, 12, 16, 20, 16, 16, 16, 12, 12, 24, 16, 8, 24, 32, 60, 40, 40 };
  // The length of 16 leaves out the terminator that the literal carries.
  _g_ir_put_bytes (build, 0, "GOBJ\nMETADATA\r\n\032", 16);
  _g_ir_put8 (build, 16, 4);
  _g_ir_put8 (build, 17, 0);
  _g_ir_put16 (build, 20, n_entries);
  _g_ir_put16 (build, 22, n_local_entries);
  // Eighteen values of 2 bytes fill 60 to 95, right up to the section table offset at 96.
  for (int i = 0; i < 18; i++)
    _g_ir_put16 (build, 60 + 2 * i, blob_sizes[i]);

  // The strings start directly behind the header. Each write returns where its string lies and
  // moves offset2 on, and an absent optional string leaves its field at 0.
  guint32 offset2 = HEADER_SIZE;
  if (!dependencies.empty ())
    _g_ir_put32 (build, 36, _g_ir_write_string (dependencies.c_str (), build, &offset2));
  _g_ir_put32 (build, 44, _g_ir_write_string (module->name.c_str (), build, &offset2));
  _g_ir_put32 (build, 48, _g_ir_write_string (module->version.c_str (), build, &offset2));
  if (!module->shared_library.empty ())
    _g_ir_put32 (build, 52, _g_ir_write_string (module->shared_library.c_str (), build, &offset2));
  if (!module->c_prefix.empty ())
    _g_ir_put32 (build, 56, _g_ir_write_string (module->c_prefix.c_str (), build, &offset2));
  return offset2;
}

/* The directory and the entries behind it, from *offset2 on. Returns false when an entry's
 * types named other namespaces than the directory has room for: the image is made again with
 * the cross-references that added. */
static bool
write_entries (GIrTypelibBuild *build, GIrModule *module, guint32 directory, guint16 n_entries,
               guint32 *offset2)
{
  guint i = 0;
  // The size is read again on each round because building an entry can append cross-references to
  // the list while it is being walked.
  for (gsize index = 0; index < module->entries.size (); index++, i++)
    {
      GIrNode *node = module->entries[index];
      if (strchr (node->name.c_str (), '.') != nullptr)
        _g_ir_module_fatal (build, 0, "Names may not contain '.'");

      // With 10 entries counted and 2 added on the way, the loop stops at i = 10 before it writes
      // over the first entry's data. The next attempt counts 12 and succeeds unless still more are
      // added.
      if (i == n_entries)
        {
          g_message ("Found implicit cross references, starting over");
          return false;
        }

      guint32 entry = directory + DIR_ENTRY_SIZE * i;
      // A cross-reference has no blob: its type and local flag are 0, and the last word points to
      // the namespace name instead.
      if (node->type == G_IR_NODE_XREF)
        {
          auto *xref = static_cast<GIrNodeXRef *> (node);
          _g_ir_put16 (build, entry, 0);
          _g_ir_put16 (build, entry + 2, 0);
          _g_ir_put32 (build, entry + 8,
                       _g_ir_write_string (xref->namespace_.c_str (), build, offset2));
          _g_ir_put32 (build, entry + 4, _g_ir_write_string (node->name.c_str (), build, offset2));
        }
      else
        {
          // The blob's fixed part is reserved before the name is written, so that the name and all
          // nested data land behind it.
          guint32 offset = *offset2;
          *offset2 += _g_ir_node_get_size (node);
          _g_ir_put16 (build, entry, node->type);
          _g_ir_put16 (build, entry + 2, 1);
          _g_ir_put32 (build, entry + 8, offset);
          _g_ir_put32 (build, entry + 4, _g_ir_write_string (node->name.c_str (), build, offset2));
          // The start is kept because the build call advances offset.
          guint32 blob = offset;
          _g_ir_node_build_typelib (node, nullptr, build, &offset, offset2, nullptr);
          // This is a running total; the value left by the last entry is the one that counts.
          _g_ir_put32 (build, 28, build->n_attributes);
          // The entry's full size is what allocate_image reserved for it. A blob at 400 with a
          // full size of 60 may reach 460 at most; going further would eat into the room of the
          // next entries.
          guint32 full = _g_ir_node_get_full_size (node);
          if (*offset2 > blob + full)
            _g_ir_module_fatal (build, 0, "left a hole of %d bytes\n", *offset2 - blob - full);
        }
    }
  return true;
}

/* The attribute table, ordered by the offset of the blob each attribute belongs to. */
static void
write_attributes (GIrTypelibBuild *build, guint32 *offset2)
{
  _g_ir_put32 (build, 32, *offset2);
  // Two positions move on separately: attr steps through the fixed rows, while offset2 places the
  // strings behind the whole table. Three attributes take 36 bytes of rows before the first
  // string.
  guint32 attr = *offset2;
  *offset2 += ATTRIBUTE_SIZE * build->n_attributes;
  // The rows come out in the order of this list, so the caller has to sort it beforehand.
  for (GIrNode *node : build->nodes_with_attributes)
    for (const auto &[key, value] : node->attributes)
      {
        _g_ir_put32 (build, attr, node->offset);
        _g_ir_put32 (build, attr + 4, _g_ir_write_string (key.c_str (), build, offset2));
        _g_ir_put32 (build, attr + 8, _g_ir_write_string (value.c_str (), build, offset2));
        attr += ATTRIBUTE_SIZE;
      }
}

GITypelib *
_g_ir_module_build_typelib (GIrModule *module, const guint8 **data_out, gsize *len_out)
{
  GIrTypelibBuild build;
  build.module = module;
  // Counted once, before the loop, so that entries added while writing are not taken for local
  // ones.
  guint16 n_local_entries = count_entries (&build, module->entries.size ());
  std::string dependencies = joined_dependencies (module);

  /* Writing the entries may add cross-references to the directory; then it starts over. */
  guint16 n_entries;
  guint32 section_table, directory, offset2;
  do
    {
      reset_build (&build);
      n_entries = count_entries (&build, module->entries.size ());
      g_message ("%d entries (%d local), %d dependencies\n", n_entries, n_local_entries,
                 gint (module->dependencies.size ()));
      allocate_image (&build, module, dependencies, n_entries);
      offset2 = write_header (&build, module, dependencies, n_entries, n_local_entries);
      // The header strings may end anywhere, and the table must start on a multiple of 4.
      section_table = ALIGN_VALUE (offset2, 4);
      _g_ir_put32 (&build, 96, section_table);
      directory = section_table + SECTION_TABLE_SIZE;
      _g_ir_put32 (&build, 24, directory);
      // Entry data begins right behind the directory, whose length depends on this attempt's
      // count.
      offset2 = directory + DIR_ENTRY_SIZE * n_entries;
    }
  while (!write_entries (&build, module, directory, n_entries, &offset2));

  // Sorting has to wait for the attempt that succeeded, because only its offsets are final. Nodes
  // with equal offsets keep their order in the list.
  std::stable_sort (build.nodes_with_attributes.begin (), build.nodes_with_attributes.end (),
                    [] (GIrNode *a, GIrNode *b) { return a->offset < b->offset; });

  gulong counters[6];
  _g_ir_node_get_counters (counters);
  g_message ("header: %d entries, %d attributes", n_entries, gint (build.n_attributes));
  g_message ("%lu strings (%lu before sharing), %lu bytes (%lu before sharing)", counters[1],
             counters[0], counters[3], counters[2]);
  g_message ("%lu types (%lu before sharing)", counters[5], counters[4]);

  write_attributes (&build, &offset2);

  g_message ("reallocating to %d bytes", offset2);
  // Cuts off the room that the entries did not use. The index is appended at offset2 afterwards
  // and enlarges the image again.
  build.data = static_cast<guint8 *> (g_realloc (build.data, offset2));
  build.data_size = offset2;

  add_directory_index_section (&build, section_table, directory, n_local_entries, &offset2);
  // The total size is written last, since the index may have moved the end.
  _g_ir_put32 (&build, 40, offset2);

  g_autoptr (GError) error = nullptr;
  guint8 *data = build.data;
  // The build record gives up the image here, because the same memory goes on to the typelib and
  // the caller.
  build.data = nullptr;
  // A typelib that the library rejects ends the process through g_error, so the outputs are set
  // only on success.
  GITypelib *typelib = g_typelib_new_from_memory (data, offset2, &error);
  if (typelib == nullptr)
    g_error ("error building typelib: %s", error->message);
  *data_out = data;
  *len_out = offset2;
  return typelib;
}
