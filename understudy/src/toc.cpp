/* Tables of contents (editions, chapters, ... with times and tags) and the contexts that
 * elements share. */
#include "private.h"

#include <string>

// Keeps tables of contents as reference-counted trees and, separately, the named contexts that
// elements share. A table owns a list of entries, and each entry owns its tags and its own list of
// sub-entries, so dropping the last reference to a table releases the tree below it. Appending
// hands over the caller's reference. Tables and contexts can be turned into text through the
// transform registered with their types; for a table that is a nested outline built by recursion.
struct _MrwTocEntry {
  gint refcount = 1;
  MrwTocEntryType type;
  gchar *uid;
  // Times are -1 while unknown; mrw_toc_entry_set_start_stop_times turns any negative time into
  // that same value.
  gint64 start = -1;
  gint64 stop = -1;
  MrwStructure *tags = nullptr;
  GList *subentries = nullptr;
};

struct _MrwToc {
  gint refcount = 1;
  GList *entries = nullptr;
};

static void toc_to_string(const GValue *src, GValue *dest);

GType mrw_toc_get_type(void) {
  static GType type = mrw_boxed_type_register_with_text("MrwToc", reinterpret_cast<GBoxedCopyFunc>(mrw_toc_ref),
                                                        reinterpret_cast<GBoxedFreeFunc>(mrw_toc_unref), toc_to_string);
  return type;
}

// Entries get a plain boxed type without a text transform; their text appears only as part of the
// outline of a whole table.
G_DEFINE_BOXED_TYPE(MrwTocEntry, mrw_toc_entry, mrw_toc_entry_ref, mrw_toc_entry_unref)

const gchar *mrw_toc_entry_type_get_nick(MrwTocEntryType type) {
  switch (type) {
  case MRW_TOC_ENTRY_TYPE_ANGLE:
    return "angle";
  case MRW_TOC_ENTRY_TYPE_VERSION:
    return "version";
  case MRW_TOC_ENTRY_TYPE_EDITION:
    return "edition";
  case MRW_TOC_ENTRY_TYPE_TITLE:
    return "title";
  case MRW_TOC_ENTRY_TYPE_TRACK:
    return "track";
  case MRW_TOC_ENTRY_TYPE_CHAPTER:
    return "chapter";
  // Any other value still yields a string, so append_entries can join the result without a null
  // check.
  default:
    return "invalid";
  }
}

MrwToc *mrw_toc_new(void) { return new _MrwToc; }

MrwToc *mrw_toc_ref(MrwToc *toc) {
  g_atomic_int_inc(&toc->refcount);
  return toc;
}

void mrw_toc_unref(MrwToc *toc) {
  if (toc == nullptr || !g_atomic_int_dec_and_test(&toc->refcount))
    return;
  // Drops the one reference the table holds on each entry; an entry that someone else has also
  // referenced lives on.
  g_list_free_full(toc->entries, reinterpret_cast<GDestroyNotify>(mrw_toc_entry_unref));
  delete toc;
}

// Takes over the caller's reference, as no new one is added. A caller that wants to go on using
// the entry independently must call mrw_toc_entry_ref first.
void mrw_toc_append_entry(MrwToc *toc, MrwTocEntry *entry) { toc->entries = g_list_append(toc->entries, entry); }
// The list and its entries still belong to the table, so the caller must not free either.
GList *mrw_toc_get_entries(const MrwToc *toc) { return toc->entries; }

MrwTocEntry *mrw_toc_entry_new(MrwTocEntryType type, const gchar *uid) {
  auto *entry = new _MrwTocEntry;
  // The struct gives type and uid no initial value, so both must be set here before the entry is
  // handed out.
  entry->type = type;
  // A null uid stays null, and the outline then shows it as empty text.
  entry->uid = g_strdup(uid);
  return entry;
}

MrwTocEntry *mrw_toc_entry_ref(MrwTocEntry *entry) {
  g_atomic_int_inc(&entry->refcount);
  return entry;
}

void mrw_toc_entry_unref(MrwTocEntry *entry) {
  if (entry == nullptr || !g_atomic_int_dec_and_test(&entry->refcount))
    return;
  g_free(entry->uid);
  mrw_structure_free(entry->tags);
  // Recurses through mrw_toc_entry_unref, so a whole branch goes when nothing else refers to its
  // entries.
  g_list_free_full(entry->subentries, reinterpret_cast<GDestroyNotify>(mrw_toc_entry_unref));
  delete entry;
}

MrwTocEntryType mrw_toc_entry_get_entry_type(const MrwTocEntry *entry) { return entry->type; }
const gchar *mrw_toc_entry_get_uid(const MrwTocEntry *entry) { return entry->uid; }

void mrw_toc_entry_set_start_stop_times(MrwTocEntry *entry, gint64 start, gint64 stop) {
  entry->start = start < 0 ? -1 : start;
  entry->stop = stop < 0 ? -1 : stop;
}

// Both outputs are optional and are filled even when the result is FALSE. After setting (-5, 100),
// start reads -1, stop reads 100 and the function returns FALSE, because both must be known for
// TRUE.
gboolean mrw_toc_entry_get_start_stop_times(const MrwTocEntry *entry, gint64 *start, gint64 *stop) {
  if (start)
    *start = entry->start;
  if (stop)
    *stop = entry->stop;
  return entry->start >= 0 && entry->stop >= 0;
}

// The entry takes ownership of tags and frees the structure it held before, so pointers from
// mrw_toc_entry_get_tags go stale here.
void mrw_toc_entry_set_tags(MrwTocEntry *entry, MrwStructure *tags) {
  mrw_structure_free(entry->tags);
  entry->tags = tags;
}

const MrwStructure *mrw_toc_entry_get_tags(const MrwTocEntry *entry) { return entry->tags; }

// Like mrw_toc_append_entry, this takes over the caller's reference. An entry must not end up
// below itself, or the outline would recurse without end.
void mrw_toc_entry_append_sub_entry(MrwTocEntry *entry, MrwTocEntry *subentry) {
  entry->subentries = g_list_append(entry->subentries, subentry);
}

GList *mrw_toc_entry_get_sub_entries(const MrwTocEntry *entry) { return entry->subentries; }

// "{ edition:e1 { chapter:c1, chapter:c2 } }": the outline, for a message's text.
static void append_entries(std::string &out, GList *entries) {
  out += "{ ";
  for (GList *l = entries; l; l = l->next) {
    auto *entry = static_cast<MrwTocEntry *>(l->data);
    // The separator depends on being at the head of the list, so it goes before each entry but the
    // first. A null uid is replaced by "" because a std::string cannot be joined with a null
    // pointer.
    out += std::string(l == entries ? "" : ", ") + mrw_toc_entry_type_get_nick(entry->type) + ":" +
           (entry->uid ? entry->uid : "");
    // Entries without children get no braces at all. A table without entries, however, still gives
    // an opening and a closing brace.
    if (entry->subentries != nullptr) {
      out += " ";
      append_entries(out, entry->subentries);
    }
  }
  out += " }";
}

static void toc_to_string(const GValue *src, GValue *dest) {
  auto *toc = static_cast<const MrwToc *>(g_value_get_boxed(src));
  std::string out;
  if (toc == nullptr)
    out = "NULL";
  else
    append_entries(out, toc->entries);
  g_value_set_string(dest, out.c_str());
}

/* ---- contexts ---- */

struct _MrwContext {
  gint refcount = 1;
  gchar *type;
  gboolean persistent;
  MrwStructure *structure;
};

// Writes the context type, an equals sign and the structure's text. The intermediate text is freed
// on return, and dest takes over the joined string.
static void context_to_string(const GValue *src, GValue *dest) {
  auto *context = static_cast<const MrwContext *>(g_value_get_boxed(src));
  if (context == nullptr) {
    g_value_set_string(dest, "NULL");
    return;
  }
  g_autofree gchar *text = mrw_structure_to_string(context->structure);
  g_value_take_string(dest, g_strdup_printf("%s=%s", context->type, text));
}

GType mrw_context_get_type(void) {
  static GType type =
      mrw_boxed_type_register_with_text("MrwContext", reinterpret_cast<GBoxedCopyFunc>(mrw_context_ref),
                                        reinterpret_cast<GBoxedFreeFunc>(mrw_context_unref), context_to_string);
  return type;
}

// The type string is copied, and the context starts with an empty structure of its own. A null
// type gives a critical warning and returns null.
MrwContext *mrw_context_new(const gchar *context_type, gboolean persistent) {
  g_return_val_if_fail(context_type != nullptr, nullptr);
  return new _MrwContext{1, g_strdup(context_type), persistent, mrw_structure_new_empty("context")};
}

MrwContext *mrw_context_ref(MrwContext *context) {
  g_atomic_int_inc(&context->refcount);
  return context;
}

void mrw_context_unref(MrwContext *context) {
  if (context == nullptr || !g_atomic_int_dec_and_test(&context->refcount))
    return;
  g_free(context->type);
  mrw_structure_free(context->structure);
  delete context;
}

const gchar *mrw_context_get_context_type(const MrwContext *context) { return context->type; }
gboolean mrw_context_is_persistent(const MrwContext *context) { return context->persistent; }
const MrwStructure *mrw_context_get_structure(const MrwContext *context) { return context->structure; }
// Returns the same structure as mrw_context_get_structure, not a copy, so a change is seen by
// everyone who holds a reference to this context. It stays owned by the context.
MrwStructure *mrw_context_writable_structure(MrwContext *context) { return context->structure; }
