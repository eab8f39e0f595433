/* Test files: a "meta" structure with the arguments of the run, and the actions of its scenario. */
#include "private.h"

namespace {

// These three make up the loaded test file and are owned here. A setup fills them and clear resets
// them to null.
gchar *test_file = nullptr;
MrwStructure *meta = nullptr;
GList *actions = nullptr; // MrwStructure

} // namespace

// Replaces the loaded test file with this one. A file that cannot be parsed, or holds no
// structures, ends the process, so callers get a structure back. It is lent and lasts until the
// next setup or clear.
const MrwStructure *mrw_validate_setup_test_file(const gchar *testfile, gboolean use_fakesinks) {
  mrw_validate_ensure_init();
  g_autoptr(GError) error = nullptr;
  GList *structures = mrw_validate_utils_structs_parse_from_filename(testfile, &error);
  // A null list without an error means that the file held just blank lines and comments.
  if (structures == nullptr)
    mrw_validate_abort("Could not load test file %s: %s", testfile, error ? error->message : "it is empty");
  mrw_validate_test_file_clear();
  test_file = g_strdup(testfile);

  g_autofree gchar *dir = g_path_get_dirname(testfile);
  g_autofree gchar *abs_dir =
      g_path_is_absolute(dir) ? g_strdup(dir) : g_build_filename(g_get_current_dir(), dir, nullptr);
  const MrwStructure *globals = mrw_validate_get_globals();
  // With use_fakesinks the globals are not looked at; otherwise a string field there wins over the
  // fallback.
  auto sink = [&](const gchar *field, const gchar *fallback) -> const gchar * {
    if (use_fakesinks)
      return "fakesink";
    const GValue *v = globals ? mrw_structure_get_value(globals, field) : nullptr;
    return v && G_VALUE_HOLDS_STRING(v) && g_value_get_string(v) ? g_value_get_string(v) : fallback;
  };
  g_autoptr(MrwStructure) vars = mrw_structure_new("variables", "test_dir", G_TYPE_STRING, abs_dir, "videosink",
                                                   G_TYPE_STRING, sink("videosink", "autovideosink"), "audiosink",
                                                   G_TYPE_STRING, sink("audiosink", "autoaudiosink"), nullptr);

  for (GList *l = structures; l; l = l->next) {
    auto *s = static_cast<MrwStructure *>(l->data);
    // These variables are passed as extra, so test_dir, videosink and audiosink win over globals
    // of the same name.
    MrwStructure *replaced = mrw_validate_structure_substitute(s, vars);
    // The first "meta" becomes the result wherever it stands; a second one is kept among the
    // actions, which stay in file order.
    if (meta == nullptr && mrw_structure_has_name(s, "meta"))
      meta = replaced;
    else
      actions = g_list_append(actions, replaced);
  }
  g_list_free_full(structures, reinterpret_cast<GDestroyNotify>(mrw_structure_free));
  if (meta == nullptr)
    meta = mrw_structure_new_empty("meta");
  return meta;
}

gboolean mrw_validate_has_test_file(void) { return test_file != nullptr; }
// The list and its structures stay owned by this file.
GList *mrw_validate_test_file_actions(void) { return actions; }
const gchar *mrw_validate_test_file_name(void) { return test_file; }
const MrwStructure *mrw_validate_test_file_meta(void) { return meta; }

void mrw_validate_test_file_clear(void) {
  g_clear_pointer(&test_file, g_free);
  g_clear_pointer(&meta, mrw_structure_free);
  g_list_free_full(actions, reinterpret_cast<GDestroyNotify>(mrw_structure_free));
  actions = nullptr;
}
