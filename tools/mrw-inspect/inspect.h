/* What the parts of mrw-inspect-1.0 share: the output settings and the printing helpers
 * (colours, indentation, the name prefix of -a listings), and each part's entry points. */
#pragma once

#include <mrw/mrw.h>

#include <glib.h>
#define GETTEXT_PACKAGE "morwen-1.0"
#include <glib/gi18n-lib.h>

#include <string>

#ifndef MRW_INSPECT_DOC_BASE_URL
#define MRW_INSPECT_DOC_BASE_URL "https://morwen.example/documentation"
#endif
#ifndef MRW_INSPECT_DOC_MODULES
#define MRW_INSPECT_DOC_MODULES "morwen-core"
#endif
#ifndef MRW_INSPECT_DOC_ORIGIN_SUFFIX
#define MRW_INSPECT_DOC_ORIGIN_SUFFIX "morwen.example/"
#endif

namespace mrw_inspect {

/* ---- output settings and printing (output.cpp) ---- */

struct Colours {
  const char *Y = "\033[33m"; // headings and labels
  const char *B = "\033[94m"; // names of plugins, fields, properties
  const char *G = "\033[32m"; // element, feature and type names
  const char *V = "\033[36m"; // values
  const char *M = "\033[95m"; // tree connectors
  const char *R = "\033[31m"; // errors
  const char *O = "\033[0m";  // reset
};
// Set once from the command line, before anything is printed.
extern Colours col;
extern bool sort_by_name;
void colours_off();

void push_indent();
void push_indent_n(int n);
void pop_indent();
void pop_indent_n(int n);
// Prints at the current indentation, after the name prefix when there is one.
void n_print(const char *format, ...) G_GNUC_PRINTF(1, 2);
// With show_names, lines name the feature they describe until clear_prefix().
void set_prefix_for(const char *name, gboolean show_names);
void clear_prefix();
const gchar *current_prefix();

std::string rank_name(guint rank);
gint compare_feature_names(gconstpointer a, gconstpointer b);
// The registry's plugins, and a plugin's features, in the order of the sort setting.
GList *sorted_plugins();
GList *sorted_features(const char *plugin_name);
void print_extension_list(MrwTypeFindFactory *factory);
bool has_extensions(MrwTypeFindFactory *factory);
// Plugins of the framework distribution point to their documentation.
bool plugin_qualifies_for_docs(MrwPlugin *plugin);

/* ---- values: caps, structures and properties (values.cpp) ---- */

void print_caps(const MrwCaps *caps, const char *prefix, const char *field_name);
void print_structure_fields(const MrwStructure *s, const char *prefix);
// The properties of an object (with its values) or of a class alone (with the defaults).
void print_object_properties_info(GObject *object, GObjectClass *klass, const char *title);

/* ---- plugins (plugin.cpp) ---- */

void print_plugin_details(MrwPlugin *plugin);
void print_plugin(MrwPlugin *plugin, gboolean install_hints);

/* ---- features (element.cpp) ---- */

// 0, or -1 when the element cannot be loaded or made.
int print_element_info(MrwPluginFeature *feature, gboolean show_names);
// An element, type finder or tracer of that name; -1 when there is none or it failed.
int describe_feature(const char *name);

/* ---- registry-wide listings (listing.cpp) ---- */

void print_feature_list(gboolean print_all, const char *types);
void print_blacklist();
void print_uri_handlers();
void print_plugin_install_hints(MrwPlugin *plugin);
void print_all_install_hints();

} // namespace mrw_inspect
