/* The output settings of mrw-inspect-1.0 and the helpers every part prints with: colours,
 * indentation, the name prefix of -a listings, ranks and the registry's lists in sort order. */
#include "inspect.h"

#include <cstring>

namespace mrw_inspect {

Colours col;
bool sort_by_name = true;

namespace {

// Nesting depth in levels, not columns; n_print() writes two spaces for each level.
int indent = 0;
// Heap string owned here; null means that lines get no prefix.
gchar *name_prefix = nullptr;

} // namespace

// Callers pass these members to "%s" whether or not colour is wanted, so switching colour off
// makes them empty strings, not null.
void colours_off() { col.Y = col.B = col.G = col.V = col.M = col.R = col.O = ""; }

void push_indent() { ++indent; }
void push_indent_n(int n) { indent += n; }
void pop_indent() {
  g_return_if_fail(indent > 0);
  --indent;
}
// Popping more levels than were pushed logs a critical message and leaves the depth as it was, so
// it never goes negative here.
void pop_indent_n(int n) {
  g_return_if_fail(indent >= n);
  indent -= n;
}

// Writes the prefix and the indentation before the text, so it belongs at the start of a line;
// callers continue a line with g_print(). At depth 2 without a prefix, "x" comes out after four
// spaces.
void n_print(const char *format, ...) {
  if (name_prefix != nullptr)
    g_print("%s", name_prefix);
  for (int i = 0; i < indent; ++i)
    g_print("  ");
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = mrw_info_strdup_vprintf(format, args);
  va_end(args);
  g_print("%s", text);
}

// The colour codes are copied into the prefix, so colours_off() has to run earlier to affect it.
// Pair this with clear_prefix(), which frees the string.
void set_prefix_for(const char *name, gboolean show_names) {
  if (show_names)
    name_prefix = g_strdup_printf("%s%s%s: ", col.G, name, col.O);
}

void clear_prefix() { g_clear_pointer(&name_prefix, g_free); }

const gchar *current_prefix() { return name_prefix; }

/* ---- small helpers ---- */

std::string rank_name(guint rank) {
  static const struct {
    guint value;
    const char *name;
  } ranks[] = {{MRW_RANK_NONE, "none"},
               {MRW_RANK_MARGINAL, "marginal"},
               {MRW_RANK_SECONDARY, "secondary"},
               {MRW_RANK_PRIMARY, "primary"}};
  int best = 0;
  for (int i = 0; i < 4; ++i) {
    if (rank == ranks[i].value)
      return ranks[i].name;
    // Strictly closer only, so the lower value wins a tie.
    auto dist = [rank](guint v) { return rank > v ? rank - v : v - rank; };
    // The values are unsigned, so dist subtracts the smaller from the larger to avoid wrapping
    // round.
    if (dist(ranks[i].value) < dist(ranks[best].value))
      best = i;
  }
  g_autofree gchar *text =
      g_strdup_printf("%s %c %d", ranks[best].name, rank > ranks[best].value ? '+' : '-',
                      (int)(rank > ranks[best].value ? rank - ranks[best].value : ranks[best].value - rank));
  return text;
}

namespace {

gint compare_plugin_names(gconstpointer a, gconstpointer b) {
  return strcmp(mrw_plugin_get_name(MRW_PLUGIN(const_cast<gpointer>(a))),
                mrw_plugin_get_name(MRW_PLUGIN(const_cast<gpointer>(b))));
}

} // namespace

gint compare_feature_names(gconstpointer a, gconstpointer b) {
  return strcmp(mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(const_cast<gpointer>(a))),
                mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(const_cast<gpointer>(b))));
}

GList *sorted_plugins() {
  GList *plugins = mrw_registry_get_plugin_list(mrw_registry_get());
  return sort_by_name ? g_list_sort(plugins, compare_plugin_names) : plugins;
}

// Sorting can change the head of the list, so the returned pointer is the one to keep. The caller
// releases it, as print_plugin_features() does with mrw_plugin_feature_list_free().
GList *sorted_features(const char *plugin_name) {
  GList *features = mrw_registry_get_feature_list_by_plugin(mrw_registry_get(), plugin_name);
  return sort_by_name ? g_list_sort(features, compare_feature_names) : features;
}

void print_extension_list(MrwTypeFindFactory *factory) {
  const gchar *const *ext = mrw_type_find_factory_get_extensions(factory);
  for (int i = 0; ext && ext[i]; ++i)
    g_print("%s%s", i ? ", " : "", ext[i]);
}

bool has_extensions(MrwTypeFindFactory *factory) {
  const gchar *const *ext = mrw_type_find_factory_get_extensions(factory);
  return ext != nullptr && ext[0] != nullptr;
}

bool plugin_qualifies_for_docs(MrwPlugin *plugin) {
  const gchar *source = mrw_plugin_get_source(plugin);
  g_auto(GStrv) modules = g_strsplit(MRW_INSPECT_DOC_MODULES, ",", -1);
  // A plugin without a source skips the module test, and empty entries, as between the commas of
  // "a,,b", match nothing.
  for (gchar **m = modules; source && *m; ++m)
    if (**m && !strcmp(*m, source))
      return true;
  const gchar *origin = mrw_plugin_get_origin(plugin);
  // An empty suffix would match any origin, so it is ruled out before the comparison.
  return origin != nullptr && *MRW_INSPECT_DOC_ORIGIN_SUFFIX && g_str_has_suffix(origin, MRW_INSPECT_DOC_ORIGIN_SUFFIX);
}

} // namespace mrw_inspect
