/* Builder of GVDB files: an in-memory table of keys to values (or child lists or nested
 * tables), serialised into the read-only hash table layout that GIO's resource reader maps. */
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

typedef struct _GvdbItem GvdbItem;
typedef struct _GvdbTable GvdbTable;

/* A new empty table holding one reference. With a parent, an item for key is inserted into
 * the parent and refers to the new table. */
GvdbTable* gvdb_builder_table_new(GvdbTable* parent, const gchar* key);
GvdbTable* gvdb_builder_table_ref(GvdbTable* table);
void gvdb_builder_table_unref(GvdbTable* table);

/* Inserts an item for key (a copy is taken); the table owns it. Each key goes in once. */
GvdbItem* gvdb_builder_insert(GvdbTable* table, const gchar* key);
void gvdb_builder_insert_string(GvdbTable* table, const gchar* key, const gchar* value);
/* The item stored under key, or NULL. */
GvdbItem* gvdb_builder_lookup(GvdbTable* table, const gchar* key);

/* An item holds one of: a value (floating references are sunk), a nested table, children. */
void gvdb_item_set_value(GvdbItem* item, GVariant* value);
void gvdb_item_set_hash_table(GvdbItem* item, GvdbTable* table);
/* Links item below parent; parent's children stay in ascending byte order of their keys. */
void gvdb_item_set_parent(GvdbItem* item, GvdbItem* parent);

/* The file image of table. Fails (G_FILE_ERROR_FAILED) when a key segment, a value or the
 * file itself does not fit the format's 16- and 32-bit fields. */
GBytes* gvdb_table_get_contents(GvdbTable* table, gboolean byteswap, GError** error);

gboolean gvdb_table_write_contents(GvdbTable* table, const gchar* filename, gboolean byteswap,
                                   GError** error);
void gvdb_table_write_contents_async(GvdbTable* table, const gchar* filename, gboolean byteswap,
                                     GCancellable* cancellable, GAsyncReadyCallback callback,
                                     gpointer user_data);
gboolean gvdb_table_write_contents_finish(GvdbTable* table, GAsyncResult* result, GError** error);

/* djb hash over the key's bytes taken as signed chars, as the reader computes it. */
guint32 gvdb_hash(const gchar* key);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(GvdbTable, gvdb_builder_table_unref)

G_END_DECLS
