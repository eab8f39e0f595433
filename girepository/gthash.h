/* Directory index of a typelib: a minimal perfect hash (cmph, BDZ) from entry names to their
 * 0-based directory positions, packed into a section that libgirepository reads. */
#pragma once

#include <glib.h>

struct GITypelibHashBuilder;

GITypelibHashBuilder *_gi_typelib_hash_builder_new (void);
void _gi_typelib_hash_builder_add_string (GITypelibHashBuilder *builder, const char *str,
                                          guint16 value);
gboolean _gi_typelib_hash_builder_prepare (GITypelibHashBuilder *builder);
guint32 _gi_typelib_hash_builder_get_buffer_size (GITypelibHashBuilder *builder);
void _gi_typelib_hash_builder_pack (GITypelibHashBuilder *builder, guint8 *mem, guint32 size);
void _gi_typelib_hash_builder_destroy (GITypelibHashBuilder *builder);
guint16 _gi_typelib_hash_search (guint8 *memory, const char *str, guint n_entries);
