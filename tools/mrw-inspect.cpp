/* mrw-inspect-1.0: lists what the framework's plugin registry holds, describes one element,
 * type finder, tracer or plugin, and answers whether a feature exists. */
#include <mrw/mrw.h>

#include <glib.h>
// Has to be defined before gi18n-lib.h is included, because that header's _() macro looks messages
// up in this domain.
#define GETTEXT_PACKAGE "morwen-1.0"
#include <glib/gi18n-lib.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#ifndef MRW_LOCALEDIR
// Fallback for builds that don't define the directory themselves. main hands it to bindtextdomain.
#define MRW_LOCALEDIR "/usr/share/locale"
#endif
#ifndef MRW_INSPECT_DOC_BASE_URL
// Root of the documentation links. The formats that use it add the "/" themselves, so it must not
// end in one.
#define MRW_INSPECT_DOC_BASE_URL "https://morwen.example/documentation"
#endif
#ifndef MRW_INSPECT_DOC_MODULES
// A comma-separated list. plugin_qualifies_for_docs compares each entry with the whole source
// module name.
#define MRW_INSPECT_DOC_MODULES "morwen-core"
#endif
#ifndef MRW_INSPECT_DOC_ORIGIN_SUFFIX
// Plugins whose origin ends in this text get documentation links too. Defining it as an empty
// string turns that test off.
#define MRW_INSPECT_DOC_ORIGIN_SUFFIX "morwen.example/"
#endif

namespace {

/* ---- program-wide settings: colours, sort mode, indentation, name prefix ---- */

struct Colours {
  const char *Y = "\033[33m";  // headings and labels
  const char *B = "\033[94m";  // names of plugins, fields, properties
  const char *G = "\033[32m";  // element, feature and type names
  const char *V = "\033[36m";  // values
  const char *M = "\033[95m";  // tree connectors
  const char *R = "\033[31m";  // errors
  const char *O = "\033[0m";   // reset
};
// The current colour codes, passed as ordinary %s arguments. They must be settled before the first
// output, since set_prefix_for also copies them into the name prefix.
Colours col;
// A gboolean and not a bool, because the option parser writes to it through its address.
// --no-colors is a reversed option and so stores FALSE.
gboolean colours_on = TRUE;
bool sort_by_name = true;
// Counted in levels, not columns; n_print writes two spaces for each.
int indent = 0;
// Null unless elements are being described one after another. While set, it is put before each
// line that n_print starts.
gchar *name_prefix = nullptr;

// Empty strings take the place of the codes, so every format keeps the same number of arguments
// with and without colour.
void colours_off() {
  col.Y = col.B = col.G = col.V = col.M = col.R = col.O = "";
}

// Each push needs a matching pop on every path out of the function, or all later output stays
// shifted.
void push_indent() { ++indent; }
void push_indent_n(int n) { indent += n; }
// An unmatched pop logs a GLib critical and leaves the level at 0 rather than going negative.
void pop_indent() {
  g_return_if_fail(indent > 0);
  --indent;
}
void pop_indent_n(int n) {
  g_return_if_fail(indent >= n);
  indent -= n;
}

void n_print(const char *format, ...) G_GNUC_PRINTF(1, 2);
// Starts an output line: first the name prefix, then the indentation, then the text. Text that
// continues a line goes through g_print instead, as a second n_print would insert the prefix and
// indentation again.
void n_print(const char *format, ...) {
  if (name_prefix != nullptr)
    g_print("%s", name_prefix);
  for (int i = 0; i < indent; ++i)
    g_print("  ");
  va_list args;
  va_start(args, format);
  // The text is formatted first and then printed through "%s", so percent signs in property values
  // or descriptions are not taken for format directives.
  g_autofree gchar *text = mrw_info_strdup_vprintf(format, args);
  va_end(args);
  g_print("%s", text);
}

// Does nothing when show_names is false. It overwrites the pointer without freeing it, so
// clear_prefix has to run between two calls.
void set_prefix_for(const char *name, gboolean show_names) {
  if (show_names)
    name_prefix = g_strdup_printf("%s%s%s: ", col.G, name, col.O);
}

// Frees the prefix and sets it to null, so it may also be called when none was set.
void clear_prefix() { g_clear_pointer(&name_prefix, g_free); }

// Option callback for --sort. It returns FALSE with the error set for an unknown key, which makes
// the option parser fail and main exit.
gboolean sort_option(const gchar *, const gchar *value, gpointer, GError **error) {
  if (!g_strcmp0(value, "name")) {
    sort_by_name = true;
  } else if (!g_strcmp0(value, "none")) {
    sort_by_name = false;
  } else {
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Unsupported sort key '%s'", value);
    return FALSE;
  }
  return TRUE;
}

/* ---- small helpers ---- */

std::string rank_name(guint rank) {
  // A rank equal to a named one gives just the name. Any other is shown as the nearest name and
  // the distance to it: one above primary reads "primary + 1", one below reads "primary - 1".
  static const struct {
    guint value;
    const char *name;
  } ranks[] = {{MRW_RANK_NONE, "none"}, {MRW_RANK_MARGINAL, "marginal"},
               {MRW_RANK_SECONDARY, "secondary"}, {MRW_RANK_PRIMARY, "primary"}};
  int best = 0;
  for (int i = 0; i < 4; ++i) {
    if (rank == ranks[i].value)
      return ranks[i].name;
    // Strictly closer only, so the lower value wins a tie.
    auto dist = [rank](guint v) { return rank > v ? rank - v : v - rank; };
    // The distance subtracts the smaller number from the larger, because the ranks are unsigned
    // and a negative difference would wrap round to a huge one.
    if (dist(ranks[i].value) < dist(ranks[best].value))
      best = i;
  }
  g_autofree gchar *text = g_strdup_printf("%s %c %d", ranks[best].name, rank > ranks[best].value ? '+' : '-',
                                           (int)(rank > ranks[best].value ? rank - ranks[best].value
                                                                          : ranks[best].value - rank));
  return text;
}

// A GList comparison function, which receives the list data itself. The const_cast is there only
// because the cast macro takes a non-const pointer.
gint compare_plugin_names(gconstpointer a, gconstpointer b) {
  return strcmp(mrw_plugin_get_name(MRW_PLUGIN(const_cast<gpointer>(a))),
                mrw_plugin_get_name(MRW_PLUGIN(const_cast<gpointer>(b))));
}

// Also orders the element factories in print_plugin_install_hints, as a factory is a plugin
// feature too.
gint compare_feature_names(gconstpointer a, gconstpointer b) {
  return strcmp(mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(const_cast<gpointer>(a))),
                mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(const_cast<gpointer>(b))));
}

// The caller frees the list with mrw_plugin_list_free. With --sort=none the registry's order is
// kept.
GList *sorted_plugins() {
  GList *plugins = mrw_registry_get_plugin_list(mrw_registry_get());
  // Sorting can move another node to the front, so the list must be taken from g_list_sort's
  // return value.
  return sort_by_name ? g_list_sort(plugins, compare_plugin_names) : plugins;
}

// The same contract as sorted_plugins, but this list is freed with mrw_plugin_feature_list_free.
GList *sorted_features(const char *plugin_name) {
  GList *features = mrw_registry_get_feature_list_by_plugin(mrw_registry_get(), plugin_name);
  return sort_by_name ? g_list_sort(features, compare_feature_names) : features;
}

// Writes the extensions separated by commas and without a newline, so the caller has to finish the
// line.
void print_extension_list(MrwTypeFindFactory *factory) {
  const gchar *const *ext = mrw_type_find_factory_get_extensions(factory);
  for (int i = 0; ext && ext[i]; ++i)
    g_print("%s%s", i ? ", " : "", ext[i]);
}

// A null array and an array with no entries both count as having none.
bool has_extensions(MrwTypeFindFactory *factory) {
  const gchar *const *ext = mrw_type_find_factory_get_extensions(factory);
  return ext != nullptr && ext[0] != nullptr;
}

// True when the source module is one of the listed modules or the origin ends in the configured
// suffix. A plugin with neither a source nor an origin gets no link.
bool plugin_qualifies_for_docs(MrwPlugin *plugin) {
  const gchar *source = mrw_plugin_get_source(plugin);
  g_auto(GStrv) modules = g_strsplit(MRW_INSPECT_DOC_MODULES, ",", -1);
  for (gchar **m = modules; source && *m; ++m)
    if (**m && !strcmp(*m, source))
      return true;
  const gchar *origin = mrw_plugin_get_origin(plugin);
  // The suffix is checked for being empty because every string ends in the empty string, which
  // would make all origins qualify.
  return origin != nullptr && *MRW_INSPECT_DOC_ORIGIN_SUFFIX && g_str_has_suffix(origin, MRW_INSPECT_DOC_ORIGIN_SUFFIX);
}

/* ---- caps and structure fields ---- */

void print_caps(const MrwCaps *caps, const char *prefix, const char *field_name);

// GLib's own name for the string type is "gchararray", so a plainer word replaces it.
const char *value_type_word(GType type) { return type == G_TYPE_STRING ? "string" : g_type_name(type); }

// Prints one field of a structure. Caps and nested structures recurse with a longer prefix, so the
// depth of nesting shows as indentation; everything else is serialized onto one line.
void print_field(const char *field, const GValue *value, const char *prefix) {
  GType type = G_VALUE_TYPE(value);
  if (type == MRW_TYPE_CAPS) {
    g_autofree gchar *p = g_strconcat(prefix, "  ", nullptr);
    // A field of caps type may hold no caps. It is then left out, since print_caps requires a
    // non-null pointer.
    if (auto *caps = static_cast<const MrwCaps *>(g_value_get_boxed(value)))
      print_caps(caps, p, field);
    return;
  }
  if (type == MRW_TYPE_STRUCTURE) {
    auto *s = static_cast<const MrwStructure *>(g_value_get_boxed(value));
    if (s == nullptr)
      return;
    n_print("%s  %s%s: %s%s%s (MrwStructure)\n", prefix, col.V, field, col.Y, mrw_structure_get_name(s), col.O);
    // Nested fields move four columns to the right of this structure's prefix, two more than the
    // heading printed above.
    g_autofree gchar *p = g_strconcat(prefix, "    ", nullptr);
    for (guint i = 0; i < mrw_structure_n_fields(s); ++i) {
      const gchar *name = mrw_structure_nth_field_name(s, i);
      print_field(name, mrw_structure_get_value(s, name), p);
    }
    return;
  }
  // Serialization can yield null, which is shown as NULL. The field name is right-aligned in 15
  // columns so that the colons line up.
  g_autofree gchar *text = mrw_value_serialize(value);
  n_print("%s  %s%15s%s: %s%s%s %s(%s)%s\n", prefix, col.V, field, col.O, col.B, text ? text : "NULL", col.O,
          col.G, value_type_word(type), col.O);
}

// Prints the fields in the structure's own order. print_caps uses it for each entry, and
// print_value_line for a default value that is a structure.
void print_structure_fields(const MrwStructure *s, const char *prefix) {
  for (guint i = 0; i < mrw_structure_n_fields(s); ++i) {
    const gchar *name = mrw_structure_nth_field_name(s, i);
    print_field(name, mrw_structure_get_value(s, name), prefix);
  }
}

// Together with print_field this walks caps to any depth. The prefix is printed before each line,
// and field_name is empty for caps that are not the value of a field.
void print_caps(const MrwCaps *caps, const char *prefix, const char *field_name) {
  g_return_if_fail(caps != NULL);
  // ANY and EMPTY are answered before the loop and print a single word in place of structures.
  if (mrw_caps_is_any(caps)) {
    n_print("%s%sANY%s\n", col.Y, prefix, col.O);
    return;
  }
  if (mrw_caps_is_empty(caps)) {
    n_print("%s%sEMPTY%s\n", col.Y, prefix, col.O);
    return;
  }
  for (guint i = 0; i < mrw_caps_get_size(caps); ++i) {
    const MrwStructure *s = mrw_caps_get_structure(caps, i);
    const gchar *features = mrw_caps_get_features(caps, i);
    if (features != nullptr)
      n_print("%s%s%s%s%s%s(%s%s%s)\n", prefix, col.V, field_name, col.Y, mrw_structure_get_name(s), col.O, col.G,
              features, col.O);
    else
      n_print("%s%s%s%s%s%s%s\n", prefix, col.V, field_name, *field_name ? ": " : "", col.Y,
              mrw_structure_get_name(s), col.O);
    print_structure_fields(s, prefix);
  }
}

/* ---- plugin details, status and features ---- */

void print_plugin_details(MrwPlugin *plugin) {
  // Prints one label padded to 25 columns and its value. A missing value becomes "(null)" here, so
  // null is never handed to a %s.
  auto row = [](const char *label, const char *value) {
    n_print("%s%-25s%s%s%s%s\n", col.B, label, col.O, col.O, value ? value : "(null)", col.O);
  };
  n_print("%sPlugin Details%s:\n", col.Y, col.O);
  push_indent();
  row("Name", mrw_plugin_get_name(plugin));
  row("Description", mrw_plugin_get_description(plugin));
  row("Filename", mrw_plugin_get_filename(plugin));
  row("Version", mrw_plugin_get_version(plugin));
  row("License", mrw_plugin_get_license(plugin));
  row("Source module", mrw_plugin_get_source(plugin));
  if (plugin_qualifies_for_docs(plugin))
    n_print("%s%-25s%s%s%s/%s/%s\n", col.B, "Documentation", col.O, col.O, MRW_INSPECT_DOC_BASE_URL,
            mrw_plugin_get_name(plugin), col.O);
  // The row is left out when the plugin has no release date.
  if (const gchar *date = mrw_plugin_get_release_date_string(plugin)) {
    std::string text = date;
    const char *suffix = "";
    // A 'T' marks a date with a time. YYYY-MM-DDTHH:MMZ becomes YYYY-MM-DD HH:MM (UTC): the space
    // put in place of the Z also separates the time from the suffix. A plain date is printed
    // unchanged.
    size_t t = text.find('T');
    if (t != std::string::npos) {
      text[t] = ' ';
      size_t z = text.find('Z', t);
      if (z != std::string::npos)
        text[z] = ' ';
      suffix = "(UTC)";
    }
    n_print("%s%-25s%s%s%s%s%s\n", col.B, "Source release date", col.O, col.O, text.c_str(), suffix, col.O);
  }
  row("Binary package", mrw_plugin_get_package(plugin));
  row("Origin URL", mrw_plugin_get_origin(plugin));
  pop_indent();
  n_print("\n");
}

void print_plugin_status(MrwPlugin *plugin) {
  push_indent();
  // Handles one of the three message lists; a null list prints nothing. Each message is followed
  // by a blank line.
  auto each = [](const gchar *const *list, const char *colour, const char *label) {
    for (int i = 0; list && list[i]; ++i)
      n_print("%s%s:%s %s\n\n", colour, label, col.O, list[i]);
  };
  each(mrw_plugin_get_status_infos(plugin), col.G, "Info");
  each(mrw_plugin_get_status_warnings(plugin), col.Y, "Warning");
  each(mrw_plugin_get_status_errors(plugin), col.R, "Error");
  pop_indent();
}

// Lists the features of one plugin and counts them by kind on the way. The kinds are tested in
// turn and each feature lands in exactly one counter, so the counters add up to total.
void print_plugin_features(MrwPlugin *plugin) {
  int total = 0, elements = 0, typefinders = 0, device_providers = 0, tracers = 0, others = 0;
  GList *features = sorted_features(mrw_plugin_get_name(plugin));
  for (GList *l = features; l; l = l->next) {
    MrwPluginFeature *feature = MRW_PLUGIN_FEATURE(l->data);
    const gchar *name = mrw_plugin_feature_get_name(feature);
    ++total;
    if (MRW_IS_ELEMENT_FACTORY(feature)) {
      n_print("  %s%s%s: %s%s%s\n", col.G, name, col.O, col.O,
              mrw_element_factory_get_metadata(MRW_ELEMENT_FACTORY(feature), "long-name"), col.O);
      ++elements;
    } else if (MRW_IS_TYPE_FIND_FACTORY(feature)) {
      MrwTypeFindFactory *tf = MRW_TYPE_FIND_FACTORY(feature);
      if (has_extensions(tf)) {
        g_print("  %s%s%s: ", col.G, name, col.O);
        print_extension_list(tf);
        g_print("\n");
      } else {
        g_print("  %s%s%s: %sno extensions%s\n", col.G, name, col.O, col.O, col.O);
      }
      ++typefinders;
    } else if (MRW_IS_DEVICE_PROVIDER_FACTORY(feature)) {
      n_print("  %s%s%s: %s%s%s\n", col.G, name, col.O, col.O,
              mrw_device_provider_factory_get_metadata(MRW_DEVICE_PROVIDER_FACTORY(feature), "long-name"), col.O);
      ++device_providers;
    } else {
      // Tracers have no branch of their own above, so they are listed by type name like any
      // unknown feature and are separated only for the count.
      n_print("  %s%s%s (%s%s%s)\n", col.G, name, col.O, col.G, G_OBJECT_TYPE_NAME(feature), col.O);
      if (MRW_IS_TRACER_FACTORY(feature))
        ++tracers;
      else
        ++others;
    }
  }
  mrw_plugin_feature_list_free(features);
  n_print("\n");
  n_print("  %s%d features%s:\n", col.Y, total, col.O);
  // All the formats passed in must take the same five arguments in this order. Kinds with a count
  // of 0 get no line.
  auto kind = [](int count, const char *format) {
    if (count > 0)
      n_print(format, col.M, col.O, col.B, count, col.O);
  };
  kind(elements, "  %s+--%s %s%d elements%s\n");
  kind(typefinders, "  %s+--%s %s%d typefinders%s\n");
  kind(device_providers, "  %s+--%s %s%d device providers%s\n");
  kind(tracers, "  %s+--%s %s%d tracers%s\n");
  kind(others, "  %s+--%s %s%d other objects%s\n");
  n_print("\n");
}

/* ---- install hints ---- */

void print_codec_hints(MrwElementFactory *factory) {
  // The class text of the factory decides whether it is reported as a decoder, an encoder or not
  // at all.
  const gchar *klass = mrw_element_factory_get_metadata(factory, "klass");
  g_return_if_fail(klass != NULL);
  // The search is case-sensitive, and the tests below depend on it: "Muxer" is not found in
  // "Demuxer", nor "Pay" in "Depay".
  auto has_any = [klass](std::initializer_list<const char *> words) {
    return std::any_of(words.begin(), words.end(), [klass](const char *w) { return strstr(klass, w) != nullptr; });
  };
  const char *role = nullptr;
  MrwPadDirection direction = MRW_PAD_UNKNOWN;
  // For a decoder the caps it accepts matter, so the sink template is read; for an encoder it is
  // what it produces, so the source template. A class text with words from both groups is treated
  // as a decoder.
  if (has_any({"Demuxer", "Decoder", "Decryptor", "Depay", "Parser"})) {
    role = "decoder";
    direction = MRW_PAD_SINK;
  } else if (has_any({"Muxer", "Encoder", "Encryptor", "Pay"})) {
    role = "encoder";
    direction = MRW_PAD_SRC;
  } else {
    return;
  }
  const MrwStaticPadTemplate *templ = nullptr;
  // Takes the first template with the wanted direction; the loop condition ends the walk once one
  // is found.
  for (const GList *l = mrw_element_factory_get_static_pad_templates(factory); l && !templ; l = l->next) {
    auto *t = static_cast<const MrwStaticPadTemplate *>(l->data);
    if (t->direction == direction)
      templ = t;
  }
  g_autoptr(MrwCaps) caps = templ ? mrw_static_pad_template_get_caps(templ) : nullptr;
  const gchar *name = mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory));
  // Goes to standard error, so the hint list on standard output stays machine-readable.
  if (caps == nullptr) {
    g_printerr("Couldn't find static pad template for %s '%s'\n", role, name);
    return;
  }
  // The loop below removes fields in place, so it works on the writable caps returned here.
  caps = mrw_caps_make_writable(caps);
  // These fields are left out of the hints. What remains is the structure's name with its other
  // fields, one line per structure.
  static const char *const dropped[] = {"pixel-aspect-ratio", "framerate", "channels", "width",
                                        "height", "rate", "depth", "clock-rate"};
  for (guint i = 0; i < mrw_caps_get_size(caps); ++i) {
    MrwStructure *s = mrw_caps_get_structure(caps, i);
    for (const char *field : dropped)
      mrw_structure_remove_field(s, field);
    g_autofree gchar *text = mrw_structure_to_string(s);
    g_print("%s-%s\n", role, text);
  }
}

// Prints lines such as "element-NAME" and "urisource-PROTOCOL" for one plugin. They are written
// with g_print and hold no colour codes.
void print_plugin_install_hints(MrwPlugin *plugin) {
  const gchar *plugin_name = mrw_plugin_get_name(plugin);
  // Fetches the element factories of all plugins and keeps those whose plugin name matches. The
  // whole list therefore has to be freed at the end, skipped entries included.
  GList *factories = mrw_registry_get_feature_list(mrw_registry_get(), MRW_TYPE_ELEMENT_FACTORY);
  if (sort_by_name)
    factories = g_list_sort(factories, compare_feature_names);
  for (GList *l = factories; l; l = l->next) {
    MrwElementFactory *factory = MRW_ELEMENT_FACTORY(l->data);
    if (g_strcmp0(mrw_plugin_feature_get_plugin_name(MRW_PLUGIN_FEATURE(factory)), plugin_name))
      continue;
    g_print("element-%s\n", mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory)));
    const gchar *const *protocols = mrw_element_factory_get_uri_protocols(factory);
    MrwURIType type = mrw_element_factory_get_uri_type(factory);
    // A factory without protocols has a null array. Protocols are printed only when the type is
    // sink or source.
    for (int i = 0; protocols && protocols[i]; ++i) {
      if (type == MRW_URI_SINK)
        g_print("urisink-%s\n", protocols[i]);
      else if (type == MRW_URI_SRC)
        g_print("urisource-%s\n", protocols[i]);
    }
    print_codec_hints(factory);
  }
  mrw_plugin_feature_list_free(factories);
}

// Goes over every plugin in the chosen sort order. The lists of the plugins follow one another
// without a separator.
void print_all_install_hints() {
  GList *plugins = sorted_plugins();
  for (GList *l = plugins; l; l = l->next)
    print_plugin_install_hints(MRW_PLUGIN(l->data));
  mrw_plugin_list_free(plugins);
}

/* ---- properties ---- */

void print_flags_text(GFlagsClass *klass, guint value) {
  // A value that equals a declared one is printed under that single name. This also covers 0 when
  // the class declares a name for it.
  for (guint i = 0; i < klass->n_values; ++i)
    if (klass->values[i].value == value) {
      g_print("%s", klass->values[i].value_nick);
      return;
    }
  // Otherwise the value is split into declared flags, last declared first. With a=1, b=2, c=4 and
  // ab=3 declared in that order, 7 takes ab, then c, and prints "ab+c".
  std::string text;
  guint rest = value;
  for (guint i = klass->n_values; i-- > 0 && rest != 0;) {
    guint bits = klass->values[i].value;
    // A flag counts only when all its bits are still left, so no bit is named twice. Zero-valued
    // entries are skipped, as they would match everything.
    if (bits != 0 && (rest & bits) == bits) {
      text += (text.empty() ? "" : "+") + std::string(klass->values[i].value_nick);
      rest &= ~bits;
    }
  }
  // "(none)" appears when no declared flag fits, for example for 0 in a class that has no name for
  // it.
  g_print("%s", text.empty() ? "(none)" : text.c_str());
}

// Reports through the framework's log and not in the listing, naming the class and property and
// the type to use instead.
void log_odd_type(GObjectClass *klass, GParamSpec *pspec, const char *kind, const char *advice) {
  MRW_ERROR("%s: property '%s' of type %s: consider changing to %s", G_OBJECT_CLASS_NAME(klass),
            g_param_spec_get_name(pspec), kind, advice);
}

// Describes the type, range and default of one property. value must already be initialised with
// the property's value type, as the g_value getters below depend on it. Most branches leave the
// line open, and print_object_properties_info ends it.
void print_value_line(GObjectClass *klass, GParamSpec *pspec, const GValue *value) {
  GType type = G_PARAM_SPEC_VALUE_TYPE(pspec);
  // Array and fraction values are boxed underneath, so they are told apart first.
  // GLib's value array is deprecated, so its macros are avoided; the type is found by name.
  if (G_TYPE_CHECK_INSTANCE_TYPE(pspec, g_type_from_name("GParamValueArray"))) {
    GParamSpec *element = reinterpret_cast<GParamSpecValueArray *>(pspec)->element_spec;
    // The element spec is optional in an array property, so the element type is named only when
    // there is one.
    if (element != nullptr)
      n_print("%sArray of GValues of type%s %s\"%s\"%s", col.O, col.O, col.G,
              g_type_name(G_PARAM_SPEC_VALUE_TYPE(element)), col.O);
    else
      n_print("%sArray of GValues%s", col.O, col.O);
    return;
  }
  if (MRW_IS_PARAM_SPEC_FRACTION(pspec)) {
    auto *p = MRW_PARAM_SPEC_FRACTION(pspec);
    n_print("%sFraction%s. %sRange%s: %s%d/%d - %d/%d%s %sDefault%s: %s%d/%d%s ", col.G, col.O, col.Y, col.O, col.V,
            p->min_num, p->min_den, p->max_num, p->max_den, col.O, col.Y, col.O, col.V,
            mrw_value_get_fraction_numerator(value), mrw_value_get_fraction_denominator(value), col.O);
    return;
  }
  if (MRW_IS_PARAM_SPEC_ARRAY_LIST(pspec)) {
    auto *p = MRW_PARAM_SPEC_ARRAY_LIST(pspec);
    g_autofree gchar *text = mrw_value_serialize(value);
    n_print("%sDefault%s: \"%s\"\n", col.V, col.O, text ? text : "");
    if (p->element_spec != nullptr)
      n_print("%sMrwValueArray of GValues of type%s %s\"%s\"%s", col.O, col.O, col.G,
              g_type_name(G_PARAM_SPEC_VALUE_TYPE(p->element_spec)), col.O);
    else
      n_print("%sMrwValueArray of GValues%s", col.O, col.O);
    return;
  }
  // Switches on the fundamental type, so that each registered enum, flags, object or boxed type
  // reaches the branch of its family. type itself still carries the specific name.
  switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN:
      n_print("%sBoolean%s. %sDefault%s: %s%s%s", col.G, col.O, col.Y, col.O, col.V,
              g_value_get_boolean(value) ? "true" : "false", col.O);
      return;
    case G_TYPE_INT: {
      auto *p = G_PARAM_SPEC_INT(pspec);
      n_print("%sInteger%s. %sRange%s: %s%d - %d%s %sDefault%s: %s%d%s ", col.G, col.O, col.Y, col.O, col.V,
              p->minimum, p->maximum, col.O, col.Y, col.O, col.V, g_value_get_int(value), col.O);
      return;
    }
    case G_TYPE_UINT: {
      auto *p = G_PARAM_SPEC_UINT(pspec);
      n_print("%sUnsigned Integer%s. %sRange%s: %s%u - %u%s %sDefault%s: %s%u%s ", col.G, col.O, col.Y, col.O,
              col.V, p->minimum, p->maximum, col.O, col.Y, col.O, col.V, g_value_get_uint(value), col.O);
      return;
    }
    case G_TYPE_LONG: {
      auto *p = G_PARAM_SPEC_LONG(pspec);
      n_print("%sLong%s. %sRange%s: %s%ld - %ld%s %sDefault%s: %s%ld%s ", col.G, col.O, col.Y, col.O, col.V,
              p->minimum, p->maximum, col.O, col.Y, col.O, col.V, g_value_get_long(value), col.O);
      // The property is still described in full; the log entry only advises against a type whose
      // size differs between platforms.
      log_odd_type(klass, pspec, "long", "int/int64");
      return;
    }
    case G_TYPE_ULONG: {
      auto *p = G_PARAM_SPEC_ULONG(pspec);
      n_print("%sUnsigned Long%s. %sRange%s: %s%lu - %lu%s %sDefault%s: %s%lu%s ", col.G, col.O, col.Y, col.O,
              col.V, p->minimum, p->maximum, col.O, col.Y, col.O, col.V, g_value_get_ulong(value), col.O);
      log_odd_type(klass, pspec, "ulong", "uint/uint64");
      return;
    }
    case G_TYPE_INT64: {
      auto *p = G_PARAM_SPEC_INT64(pspec);
      n_print("%sInteger64%s. %sRange%s: %s%lli - %lli%s %sDefault%s: %s%lli%s ", col.G, col.O, col.Y, col.O,
              col.V, (long long)p->minimum, (long long)p->maximum, col.O, col.Y, col.O, col.V,
              (long long)g_value_get_int64(value), col.O);
      return;
    }
    case G_TYPE_UINT64: {
      auto *p = G_PARAM_SPEC_UINT64(pspec);
      n_print("%sUnsigned Integer64%s. %sRange%s: %s%llu - %llu%s %sDefault%s: %s%llu%s ", col.G, col.O, col.Y,
              col.O, col.V, (unsigned long long)p->minimum, (unsigned long long)p->maximum, col.O, col.Y, col.O,
              col.V, (unsigned long long)g_value_get_uint64(value), col.O);
      return;
    }
    case G_TYPE_FLOAT: {
      auto *p = G_PARAM_SPEC_FLOAT(pspec);
      n_print("%sFloat%s. %sRange%s: %s%15.7g - %15.7g%s %sDefault%s: %s%15.7g%s ", col.G, col.O, col.Y, col.O,
              col.V, p->minimum, p->maximum, col.O, col.Y, col.O, col.V, g_value_get_float(value), col.O);
      return;
    }
    case G_TYPE_DOUBLE: {
      auto *p = G_PARAM_SPEC_DOUBLE(pspec);
      n_print("%sDouble%s. %sRange%s: %s%15.7g - %15.7g%s %sDefault%s: %s%15.7g%s ", col.G, col.O, col.Y, col.O,
              col.V, p->minimum, p->maximum, col.O, col.Y, col.O, col.V, g_value_get_double(value), col.O);
      return;
    }
    case G_TYPE_STRING: {
      const gchar *text = g_value_get_string(value);
      // Only this first part goes through n_print. The default follows on the same line and must
      // not repeat the indentation.
      n_print("%sString%s. ", col.G, col.O);
      if (text != nullptr)
        g_print("%sDefault%s: %s\"%s\"%s", col.Y, col.O, col.V, text, col.O);
      else
        g_print("%sDefault%s: %snull%s", col.Y, col.O, col.V, col.O);
      return;
    }
    case G_TYPE_CHAR:
    case G_TYPE_UCHAR:
      // Leaves the switch instead of returning, so character properties are also shown by the line
      // for unknown types at the end.
      log_odd_type(klass, pspec, "char", "int/string");
      break;
    case G_TYPE_ENUM: {
      // The class reference keeps the value table loaded while it is read, and it is released
      // after the last row.
      GEnumClass *ec = G_ENUM_CLASS(g_type_class_ref(type));
      gint v = g_value_get_enum(value);
      // Null when the current value is not among the declared ones; the nick is then printed as an
      // empty string.
      GEnumValue *ev = g_enum_get_value(ec, v);
      n_print("%sEnum \"%s\"%s %sDefault%s: %s%d, \"%s\"%s", col.G, g_type_name(type), col.O, col.Y, col.O, col.V,
              v, ev ? ev->value_nick : "", col.O);
      for (guint i = 0; i < ec->n_values; ++i) {
        // The newline comes before each row, so the last row is left open for the caller to end,
        // like the one-line types.
        g_print("\n");
        n_print("   %s(%d)%s: %s%-16s%s - %s%s%s", col.Y, ec->values[i].value, col.O, col.V, ec->values[i].value_nick,
                col.O, col.O, ec->values[i].value_name, col.O);
      }
      g_type_class_unref(ec);
      return;
    }
    case G_TYPE_FLAGS: {
      GFlagsClass *fc = G_FLAGS_CLASS(g_type_class_ref(type));
      guint v = g_value_get_flags(value);
      n_print("%sFlags \"%s\"%s %sDefault%s: %s0x%08x, \"", col.G, g_type_name(type), col.O, col.Y, col.O, col.V, v);
      // print_flags_text writes only the names, so the quotes around them come from the calls
      // before and after it.
      print_flags_text(fc, v);
      g_print("\"%s", col.O);
      for (guint i = 0; i < fc->n_values; ++i) {
        g_print("\n");
        n_print("   %s(0x%08x)%s: %s%-16s%s - %s%s%s", col.Y, fc->values[i].value, col.O, col.V,
                fc->values[i].value_nick, col.O, col.O, fc->values[i].value_name, col.O);
      }
      g_type_class_unref(fc);
      return;
    }
    case G_TYPE_OBJECT:
      n_print("%sObject of type%s %s\"%s\"%s", col.O, col.O, col.G, g_type_name(type), col.O);
      return;
    case G_TYPE_BOXED:
      // Caps are a boxed type, so they are picked out before the general boxed line and printed
      // structure by structure.
      if (type == MRW_TYPE_CAPS) {
        auto *caps = static_cast<const MrwCaps *>(g_value_get_boxed(value));
        if (caps != nullptr)
          print_caps(caps, "                           ", "");
        else
          n_print("%sCaps%s (NULL)", col.G, col.O);
        return;
      }
      n_print("%sBoxed pointer of type%s %s\"%s\"%s", col.O, col.O, col.G, g_type_name(type), col.O);
      // For a structure the fields follow below the type name, provided the value holds one.
      if (type == MRW_TYPE_STRUCTURE) {
        if (auto *s = static_cast<const MrwStructure *>(g_value_get_boxed(value))) {
          g_print("\n");
          print_structure_fields(s, "                           ");
        }
      }
      return;
    case G_TYPE_POINTER:
      // The plain pointer type has no more specific name worth printing; derived pointer types do.
      if (type == G_TYPE_POINTER)
        n_print("%sPointer.%s", col.O, col.O);
      else
        n_print("%sPointer of type%s %s\"%s\"%s.", col.O, col.O, col.G, g_type_name(type), col.O);
      return;
    default:
      break;
  }
  n_print("%sUnknown type %ld%s %s\"%s\"%s", col.O, (long)type, col.O, col.G, g_type_name(type), col.O);
}

void print_flag_words(GParamSpec *pspec) {
  guint flags = pspec->flags;
  bool first = true;
  auto word = [&first](const char *sep, const char *text) {
    g_print("%s%s%s%s", sep, col.V, text, col.O);
    first = false;
  };
  if (flags & G_PARAM_READABLE)
    word("", _("readable"));
  if (flags & G_PARAM_WRITABLE)
    word(first ? "" : ", ", _("writable"));
  if (flags & G_PARAM_DEPRECATED)
    word(first ? "" : ", ", _("deprecated"));
  if (flags & MRW_PARAM_CONTROLLABLE)
    word(", ", _("controllable"));
  if (flags & MRW_PARAM_CONDITIONALLY_AVAILABLE)
    word(", ", _("conditionally available"));
  const char *state_text = nullptr;
  // Only one phrase is printed even if several of these bits are set, and the order of the tests
  // decides. Construct-only comes first, then the widest range of states down to the narrowest.
  if (flags & G_PARAM_CONSTRUCT_ONLY)
    state_text = _("can be set only at object construction time");
  else if (flags & MRW_PARAM_MUTABLE_PLAYING)
    state_text = _("changeable in NULL, READY, PAUSED or PLAYING state");
  else if (flags & MRW_PARAM_MUTABLE_PAUSED)
    state_text = _("changeable only in NULL, READY or PAUSED state");
  else if (flags & MRW_PARAM_MUTABLE_READY)
    state_text = _("changeable only in NULL or READY state");
  if (state_text != nullptr)
    g_print(", %s%s%s", col.V, state_text, col.O);
  if (guint extra = flags & 0x7fff8100u)
    g_print("%s0x%s%0x%s", first ? "" : ", ", col.V, extra, col.O);
  g_print("\n");
}

// With an object the current values are read from it. With a null object, as print_pad_templates
// passes for pad classes, the defaults in the property specs are shown instead.
void print_object_properties_info(GObject *object, GObjectClass *klass, const char *title) {
  guint n = 0;
  GParamSpec **specs = g_object_class_list_properties(klass, &n);
  // Sorts by name in the array returned by GLib. The array belongs to this function, the specs in
  // it do not, hence the single g_free at the end.
  std::sort(specs, specs + n, [](GParamSpec *a, GParamSpec *b) {
    return strcmp(g_param_spec_get_name(a), g_param_spec_get_name(b)) < 0;
  });
  n_print("%s%s%s:\n", col.Y, title, col.O);
  n_print("\n");
  push_indent();
  bool printed = false;
  for (guint i = 0; i < n; ++i) {
    GParamSpec *pspec = specs[i];
    // Without an object only the properties added by the subclass are of interest, so those of the
    // three base classes are left out.
    if (object == nullptr &&
        (pspec->owner_type == G_TYPE_OBJECT || pspec->owner_type == MRW_TYPE_OBJECT || pspec->owner_type == MRW_TYPE_PAD))
      continue;
    // A tracer's "params" property is not listed.
    if (object != nullptr && MRW_IS_TRACER(object) && !strcmp(g_param_spec_get_name(pspec), "params"))
      continue;
    printed = true;
    n_print("%s%-20s%s: %s%s%s\n", col.B, g_param_spec_get_name(pspec), col.O, col.O, g_param_spec_get_blurb(pspec),
            col.O);
    // Eleven levels of two spaces make 22 columns, the width of the 20-column name and the ": "
    // after it. The details thus line up under the description.
    push_indent_n(11);
    n_print("%sflags%s: ", col.Y, col.O);
    print_flag_words(pspec);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_PARAM_SPEC_VALUE_TYPE(pspec));
    bool readable = (pspec->flags & G_PARAM_READABLE) != 0;
    // A write-only property can't be read back, so its default is shown even when there is an
    // object.
    if (readable && object != nullptr)
      g_object_get_property(object, g_param_spec_get_name(pspec), &value);
    else
      g_value_copy(g_param_spec_get_default_value(pspec), &value);
    print_value_line(klass, pspec, &value);
    g_value_unset(&value);
    if (readable)
      g_print("\n");
    else
      g_print(" %sWrite only%s\n", col.O, col.O);
    pop_indent_n(11);
    n_print("\n");
  }
  // Covers a class without properties as well as one whose properties were all skipped.
  if (!printed)
    n_print("%snone%s\n", col.O, col.O);
  pop_indent();
  g_free(specs);
}

/* ---- element details ---- */

void print_factory_details(MrwElementFactory *factory, MrwPlugin *plugin) {
  n_print("%sFactory Details:%s\n", col.Y, col.O);
  push_indent();
  guint rank = mrw_plugin_feature_get_rank(MRW_PLUGIN_FEATURE(factory));
  // Shows the rank both as a name and as a number, as in "primary (N)".
  n_print("%s%-25s%s%s (%d)%s\n", col.B, "Rank", col.O, rank_name(rank).c_str(), rank, col.O);
  g_auto(GStrv) keys = mrw_element_factory_get_metadata_keys(factory);
  bool has_doc_uri = false;
  for (gchar **k = keys; k && *k; ++k) {
    const gchar *value = mrw_element_factory_get_metadata(factory, *k);
    // Remembers whether the factory brings its own documentation link, in which case none is built
    // below.
    has_doc_uri = has_doc_uri || !strcmp(*k, "doc-uri");
    // The key is copied because only its first letter is changed for display and the array must
    // stay as it was.
    std::string key = *k;
    if (!key.empty())
      key[0] = g_ascii_toupper(key[0]);
    n_print("%s%-25s%s%s%s\n", col.B, key.c_str(), col.O, value, col.O);
  }
  // A link is built only if the plugin is known, the factory has no link of its own and has not
  // opted out, and the plugin's documentation is published.
  if (plugin != nullptr && !has_doc_uri && !mrw_element_factory_get_skip_documentation(factory) &&
      plugin_qualifies_for_docs(plugin)) {
    GList *features = mrw_registry_get_feature_list_by_plugin(mrw_registry_get(), mrw_plugin_get_name(plugin));
    // A plugin with one feature has it described on the plugin's own page, so the link is an
    // anchor there. With more features each has its own page.
    bool single = g_list_length(features) == 1;
    mrw_plugin_feature_list_free(features);
    const gchar *name = mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory));
    if (single)
      n_print("%s%-25s%s%s%s/%s/#%s-page%s\n", col.B, "Documentation", col.O, col.O, MRW_INSPECT_DOC_BASE_URL,
              mrw_plugin_get_name(plugin), name, col.O);
    else
      n_print("%s%-25s%s%s%s/%s/%s.html%s\n", col.B, "Documentation", col.O, col.O, MRW_INSPECT_DOC_BASE_URL,
              mrw_plugin_get_name(plugin), name, col.O);
  }
  pop_indent();
  n_print("\n");
}

// Prints the chain of parent types as a tree with the root at the top.
void print_hierarchy(GType type) {
  std::vector<GType> chain;
  // Walks from the type up to its root, where g_type_parent returns 0. Inserting at the front
  // turns the order round.
  for (GType t = type; t != 0; t = g_type_parent(t))
    chain.insert(chain.begin(), t);
  for (size_t depth = 0; depth < chain.size(); ++depth) {
    // The prefix is written by hand since these lines are put together with g_print.
    if (name_prefix != nullptr)
      g_print("%s%s%s", col.G, name_prefix, col.O);
    // Each level moves six columns to the right, the width of " +----". At depth 2 one block of
    // six spaces comes before the connector; the root has neither.
    if (depth > 0) {
      for (size_t i = 1; i < depth; ++i)
        g_print("      ");
      g_print(" %s+----%s", col.M, col.O);
    }
    g_print("%s%s%s\n", col.G, g_type_name(chain[depth]), col.O);
  }
  n_print("\n");
}

void print_interfaces(GType type) {
  guint n = 0;
  // The array is allocated for the caller and freed below. Without interfaces not even the heading
  // is printed.
  GType *ifaces = g_type_interfaces(type, &n);
  if (n > 0) {
    n_print(_("%sImplemented Interfaces%s:\n"), col.Y, col.O);
    push_indent();
    for (guint i = 0; i < n; ++i)
      n_print("%s%s%s\n", col.G, g_type_name(ifaces[i]), col.O);
    pop_indent();
    n_print("\n");
  }
  g_free(ifaces);
}

void print_element_flags(MrwElement *element) {
  static const struct {
    guint32 flag;
    const char *name;
  } names[] = {{MRW_ELEMENT_FLAG_LOCKED_STATE, "LOCKED_STATE"}, {MRW_ELEMENT_FLAG_SINK, "SINK"},
               {MRW_ELEMENT_FLAG_SOURCE, "SOURCE"}, {MRW_ELEMENT_FLAG_PROVIDE_CLOCK, "PROVIDE_CLOCK"},
               {MRW_ELEMENT_FLAG_REQUIRE_CLOCK, "REQUIRE_CLOCK"}, {MRW_ELEMENT_FLAG_INDEXABLE, "REQUIRE_INDEXABLE"}};
  // The flags come from the live element and not from the factory. The heading is printed even
  // when none of them is set.
  guint32 flags = mrw_element_get_flags(element);
  n_print(_("%sElement Flags%s:\n"), col.Y, col.O);
  push_indent();
  for (const auto &n : names)
    if (flags & n.flag)
      n_print("- %s%s%s\n", col.G, n.name, col.O);
  pop_indent();
  n_print("\n");
}

// Takes the templates from the factory's static list, and uses the element only to find the
// matching template in its class, which knows the pad type.
void print_pad_templates(MrwElementFactory *factory, MrwElement *element) {
  n_print("%sPad Templates%s:\n", col.Y, col.O);
  push_indent();
  // Holds borrowed pointers, so the sort below reorders this vector and leaves the factory's own
  // list alone.
  std::vector<const MrwStaticPadTemplate *> templates;
  for (const GList *l = mrw_element_factory_get_static_pad_templates(factory); l; l = l->next)
    templates.push_back(static_cast<const MrwStaticPadTemplate *>(l->data));
  if (templates.empty())
    n_print("%snone%s\n", col.O, col.O);
  // A stable sort keeps the factory's order for templates that share a name.
  std::stable_sort(templates.begin(), templates.end(), [](auto *a, auto *b) {
    return strcmp(a->name_template, b->name_template) < 0;
  });
  for (size_t i = 0; i < templates.size(); ++i) {
    const MrwStaticPadTemplate *t = templates[i];
    // Here and for the availability the complete format is chosen, not a word. All variants must
    // therefore take the same arguments as the n_print call that uses them.
    const char *dir = t->direction == MRW_PAD_SRC ? "%sSRC template%s: %s'%s'%s\n"
                      : t->direction == MRW_PAD_SINK ? "%sSINK template%s: %s'%s'%s\n"
                                                     : "%sUNKNOWN template%s: %s'%s'%s\n";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    n_print(dir, col.B, col.O, col.O, t->name_template, col.O);
    push_indent();
    const char *presence = t->presence == MRW_PAD_ALWAYS      ? "%sAvailability%s: %sAlways%s\n"
                           : t->presence == MRW_PAD_SOMETIMES ? "%sAvailability%s: %sSometimes%s\n"
                           : t->presence == MRW_PAD_REQUEST   ? "%sAvailability%s: %sOn request%s\n"
                                                              : "%sAvailability%s: %sUNKNOWN%s\n";
    n_print(presence, col.B, col.O, col.O, col.O);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (t->caps != nullptr) {
      n_print("%sCapabilities%s:\n", col.B, col.O);
      push_indent();
      // The caps are built from the static template and released at the end of this block.
      g_autoptr(MrwCaps) caps = mrw_static_pad_template_get_caps(t);
      if (caps != nullptr)
        print_caps(caps, "", "");
      pop_indent();
    }
    MrwPadTemplate *class_templ =
        mrw_element_class_get_pad_template(MRW_ELEMENT_GET_CLASS(element), t->name_template);
    // 0 stands for a template that the class doesn't have. Only a pad type other than the base
    // type is printed, because only then can there be extra properties.
    GType pad_type = class_templ ? mrw_pad_template_get_pad_type(class_templ) : 0;
    if (pad_type != 0 && pad_type != MRW_TYPE_PAD) {
      n_print("%sType%s: %s%s%s\n", col.B, col.O, col.G, g_type_name(pad_type), col.O);
      // The reference makes sure the class exists while its properties are listed; no pad is
      // created for it.
      auto *pad_class = static_cast<GObjectClass *>(g_type_class_ref(pad_type));
      print_object_properties_info(nullptr, pad_class, "Pad Properties");
      g_type_class_unref(pad_class);
    }
    pop_indent();
    // Puts a blank line between templates but not after the last one.
    if (i + 1 < templates.size())
      n_print("\n");
  }
  pop_indent();
}

void print_clocking(MrwElement *element) {
  guint32 flags = mrw_element_get_flags(element);
  // The two flags are independent, so an element may both require and provide a clock and then
  // gets both lines.
  bool requires_clock = flags & MRW_ELEMENT_FLAG_REQUIRE_CLOCK, provides = flags & MRW_ELEMENT_FLAG_PROVIDE_CLOCK;
  n_print("\n");
  if (!requires_clock && !provides) {
    n_print("%sElement has no clocking capabilities.%s\n", col.O, col.O);
    return;
  }
  n_print("%sClocking Interaction%s:\n", col.B, col.O);
  push_indent();
  if (requires_clock)
    n_print("%selement requires a clock%s\n", col.O, col.O);
  if (provides)
    n_print("%selement provides a clock%s\n", col.O, col.O);
  pop_indent();
}

// Works on the element, since being a URI handler is an interface of the instance. The direction
// is printed even if the list of protocols is empty.
void print_uri_handler(MrwElement *element) {
  if (!MRW_IS_URI_HANDLER(element)) {
    n_print("%sElement has no URI handling capabilities.%s\n", col.O, col.O);
    return;
  }
  MrwURIHandler *handler = MRW_URI_HANDLER(element);
  MrwURIType type = mrw_uri_handler_get_uri_type(handler);
  const char *word = type == MRW_URI_SRC ? "source" : type == MRW_URI_SINK ? "sink" : "unknown";
  n_print("\n");
  n_print("%sURI handling capabilities:%s\n", col.Y, col.O);
  push_indent();
  n_print("%sElement can act as %s.%s\n", col.O, word, col.O);
  const gchar *const *protocols = mrw_uri_handler_get_protocols(handler);
  if (protocols != nullptr && *protocols != nullptr) {
    n_print("%sSupported URI protocols%s:\n", col.O, col.O);
    push_indent();
    for (int i = 0; protocols[i]; ++i)
      n_print("%s%s%s\n", col.V, protocols[i], col.O);
    pop_indent();
  } else {
    n_print("%sNo supported URI protocols%s\n", col.O, col.O);
  }
  pop_indent();
}

void print_pads(MrwElement *element) {
  n_print("\n");
  n_print("%sPads:%s\n", col.Y, col.O);
  push_indent();
  // Lists the pads that exist on the newly created element. Those that appear later are covered
  // only by print_pad_templates.
  const GList *pads = mrw_element_get_pads(element);
  if (pads == nullptr)
    n_print("%snone%s\n", col.O, col.O);
  for (const GList *l = pads; l; l = l->next) {
    MrwPad *pad = MRW_PAD(l->data);
    MrwPadDirection dir = mrw_pad_get_direction(pad);
    const char *format = dir == MRW_PAD_SRC    ? "%sSRC%s: %s'%s'%s\n"
                         : dir == MRW_PAD_SINK ? "%sSINK%s: %s'%s'%s\n"
                                               : "%sUNKNOWN%s: %s'%s'%s\n";
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    n_print(format, col.B, col.O, col.O, mrw_object_get_name(MRW_OBJECT(pad)), col.O);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (g_autoptr(MrwPadTemplate) templ = mrw_pad_get_pad_template(pad)) {
      push_indent();
      n_print("%sPad Template%s: %s'%s'%s\n", col.B, col.O, col.O, mrw_pad_template_get_name_template(templ), col.O);
      pop_indent();
    }
  }
  pop_indent();
}

// The two parts of a C type in a signal's prototype. They are kept apart so that the name can be
// coloured and the lengths of both added up.
struct TypeWord {
  std::string word;
  // Points to a string literal, so it needs no freeing. It includes the spaces on both sides of
  // the asterisks.
  const char *marker;
};

// Turns a GType into the words used in a C declaration. Strings become "gchar" with " * " and
// string arrays "gchar" with " ** ".
TypeWord type_word(GType type) {
  // GLib may set this bit in the types of a signal's arguments. It is not part of the type, and
  // the comparisons below would fail with it.
  type &= ~G_SIGNAL_TYPE_STATIC_SCOPE;
  if (type == G_TYPE_STRING)
    return {"gchar", " * "};
  if (type == G_TYPE_STRV)
    return {"gchar", " ** "};
  const char *marker = " ";
  // Objects, boxed types and named pointer types are passed by pointer. The plain pointer type is
  // excluded because "gpointer" already is one.
  if (type != G_TYPE_POINTER &&
      (G_TYPE_IS_OBJECT(type) || G_TYPE_IS_BOXED(type) || G_TYPE_FUNDAMENTAL(type) == G_TYPE_POINTER))
    marker = " * ";
  return {g_type_name(type), marker};
}

// Prints prototypes in two passes over the same types: first the signals an application connects
// to, then the action signals it emits itself.
void print_signals(MrwElement *element) {
  GType element_type = G_OBJECT_TYPE(element);
  // Set when at least one pad template of the class describes pads that come and go.
  bool sometimes = false;
  for (GList *l = mrw_element_class_get_pad_template_list(MRW_ELEMENT_GET_CLASS(element)); l; l = l->next)
    sometimes = sometimes || mrw_pad_template_get_presence(MRW_PAD_TEMPLATE(l->data)) == MRW_PAD_SOMETIMES;
  for (int pass = 0; pass < 2; ++pass) {
    bool actions = pass == 1;
    std::vector<GSignalQuery> found;
    // These three signals are declared by the base element type, where the walk below stops. They
    // are added by name, and only for elements with such pads.
    if (!actions && sometimes)
      for (const char *name : {"pad-added", "pad-removed", "no-more-pads"}) {
        GSignalQuery q;
        g_signal_query(g_signal_lookup(name, MRW_TYPE_ELEMENT), &q);
        found.push_back(q);
      }
    // Walks from the element's type towards the root and stops before the base types, so only
    // signals added by the element's own classes are listed.
    for (GType t = element_type; t != MRW_TYPE_ELEMENT && t != MRW_TYPE_OBJECT && t != 0; t = g_type_parent(t)) {
      // Signals inherited from the bin class are left out, but they are shown when the plain bin
      // itself is described.
      if (t == MRW_TYPE_BIN && t != element_type)
        continue;
      guint n = 0;
      guint *ids = g_signal_list_ids(t, &n);
      for (guint i = 0; i < n; ++i) {
        GSignalQuery q;
        g_signal_query(ids[i], &q);
        // Keeps the signals whose action flag agrees with the pass, so each signal shows up in
        // just one of the two lists.
        if (((q.signal_flags & G_SIGNAL_ACTION) != 0) == actions)
          found.push_back(q);
      }
      g_free(ids);
    }
    // A pass without signals prints no heading.
    if (found.empty())
      continue;
    n_print("\n");
    n_print(actions ? "%sElement Actions%s:\n" : "%sElement Signals%s:\n", col.Y, col.O);
    n_print("\n");
    for (const GSignalQuery &q : found) {
      TypeWord ret = type_word(q.return_type);
      // As many spaces as there are columns before the first argument, so that the other arguments
      // line up under it. 24 and 36 cover the fixed text of the two forms. For a void signal
      // "changed" this is 24 + 4 + 1 + 7 - 1 = 35.
      std::string pad(size_t((actions ? 36 : 24) + ret.word.size() + strlen(ret.marker) + strlen(q.signal_name) - 1), ' ');
      if (!actions)
        n_print("  %s\"%s\"%s :  %s%s%s%suser_function%s (%s%s%s * object%s", col.B, q.signal_name, col.O, col.G,
                ret.word.c_str(), col.O, ret.marker, col.O, col.G, g_type_name(MRW_TYPE_ELEMENT), col.O, col.O);
      else
        n_print("  %s\"%s\"%s -> %s%s%s %s:  g_signal_emit_by_name%s (%selement%s, %s\"%s\"%s", col.B, q.signal_name,
                col.O, col.G, ret.word.c_str(), col.O, ret.marker, col.O, col.O, col.O, col.B, q.signal_name, col.O);
      for (guint i = 0; i < q.n_params; ++i) {
        TypeWord arg = type_word(q.param_types[i]);
        // The type name of a single character is "gchar" as well; the asterisk in the marker shows
        // that it is a string.
        bool is_const = arg.word == "gchar" && strchr(arg.marker, '*') != nullptr;
        g_print(",\n");
        n_print("%s%s%s%s%s%sarg%d%s", pad.c_str(), col.G, is_const ? "const " : "", arg.word.c_str(), col.O,
                arg.marker, i, col.O);
      }
      // A handler's prototype ends with the user data. An emission ends at once if nothing is
      // returned, and otherwise takes a last argument that receives the result.
      if (!actions) {
        g_print(",\n");
        n_print("%s%sgpointer %suser_data%s);\n", pad.c_str(), col.G, col.O, col.O);
      } else if (q.return_type == G_TYPE_NONE) {
        n_print("%s);\n", col.O);
      } else {
        g_print(",\n");
        n_print("%s%s%s%s *%sp_return_value%s);\n", pad.c_str(), col.G, g_type_name(q.return_type), col.O,
                ret.marker, col.O);
      }
      n_print("\n");
    }
  }
}

void print_children(MrwElement *element) {
  // Returns without output for elements that can't hold children, and also for an empty bin.
  if (!MRW_IS_BIN(element))
    return;
  const GList *children = mrw_bin_get_children(MRW_BIN(element));
  if (children == nullptr)
    return;
  n_print("\n");
  n_print("%sChildren%s:\n", col.Y, col.O);
  for (const GList *l = children; l; l = l->next)
    n_print("  %s%s%s\n", col.G, mrw_object_get_name(MRW_OBJECT(l->data)), col.O);
}

void print_presets(MrwElement *element) {
  if (!MRW_IS_PRESET(element))
    return;
  // The names are a copy that is freed on return. A null array and an empty one both mean that
  // there is nothing to print.
  g_auto(GStrv) names = mrw_preset_get_preset_names(MRW_PRESET(element));
  if (names == nullptr || names[0] == nullptr)
    return;
  n_print("\n");
  n_print("%sPresets%s:\n", col.Y, col.O);
  for (gchar **name = names; *name; ++name) {
    n_print("  \"%s\"", *name);
    // Declared inside the loop so that each comment is freed before the next preset is read.
    g_autofree gchar *comment = nullptr;
    if (mrw_preset_get_meta(MRW_PRESET(element), *name, "comment", &comment) && comment != nullptr)
      g_print(": %s", comment);
    g_print("\n");
  }
}

// Describes one element from its factory and from an instance made for the purpose. Returns 0, or
// -1 when loading or creating fails; both failures come before the prefix is set, so there is
// nothing to undo.
int print_element_info(MrwPluginFeature *feature, gboolean show_names) {
  g_autoptr(MrwPluginFeature) loaded = mrw_plugin_feature_load(feature);
  if (loaded == nullptr) {
    g_print("%selement plugin couldn't be loaded%s\n", col.O, col.O);
    return -1;
  }
  // From here on the loaded feature is used as the factory, since the one from the registry may
  // not have its plugin loaded yet.
  MrwElementFactory *factory = MRW_ELEMENT_FACTORY(loaded);
  MrwElement *element = mrw_element_factory_create(factory, nullptr);
  if (element == nullptr) {
    g_print("%scouldn't construct element for some reason%s\n", col.O, col.O);
    return -1;
  }
  // Turns a floating reference into one owned here, which g_object_unref gives back at the end.
  g_object_ref_sink(element);
  // show_names is set when many elements are listed in one run, so that each line tells which
  // element it belongs to.
  set_prefix_for(mrw_plugin_feature_get_name(feature), show_names);
  g_autoptr(MrwPlugin) plugin = mrw_plugin_feature_get_plugin(feature);

  print_factory_details(factory, plugin);
  // The plugin may be missing, and print_plugin_details needs one. print_factory_details makes the
  // same check for itself.
  if (plugin != nullptr)
    print_plugin_details(plugin);
  print_hierarchy(G_OBJECT_TYPE(element));
  print_interfaces(G_OBJECT_TYPE(element));
  print_element_flags(element);
  print_pad_templates(factory, element);
  print_clocking(element);
  print_uri_handler(element);
  print_pads(element);
  n_print("\n");
  print_object_properties_info(G_OBJECT(element), G_OBJECT_GET_CLASS(element), "Element Properties");
  print_signals(element);
  print_children(element);
  print_presets(element);

  g_object_unref(element);
  // Must come after the last line about this element. Otherwise the prefix would stay on later
  // output and leak when the next one is set.
  clear_prefix();
  return 0;
}

// The counterpart of print_element_info for type finders. Nothing is instantiated, because rank,
// name, caps and extensions all come from the factory.
int print_typefind_info(MrwPluginFeature *feature, gboolean show_names) {
  g_autoptr(MrwPluginFeature) loaded = mrw_plugin_feature_load(feature);
  if (loaded == nullptr) {
    g_print("%stypefind plugin couldn't be loaded%s\n", col.O, col.O);
    return -1;
  }
  MrwTypeFindFactory *factory = MRW_TYPE_FIND_FACTORY(loaded);
  set_prefix_for(mrw_plugin_feature_get_name(feature), show_names);
  n_print("%sFactory Details%s:\n", col.Y, col.O);
  guint rank = mrw_plugin_feature_get_rank(feature);
  n_print("  %s%-25s%s%s (%d)%s\n", col.B, "Rank", col.O, rank_name(rank).c_str(), rank, col.O);
  n_print("  %s%-25s%s%s%s\n", col.B, "Name", col.O, mrw_plugin_feature_get_name(feature), col.O);
  // A type finder may have no caps, and the row is then left out.
  if (MrwCaps *caps = mrw_type_find_factory_get_caps(factory)) {
    g_autofree gchar *text = mrw_caps_to_string(caps);
    n_print("  %s%-25s%s%s%s\n", col.B, "Caps", col.O, text, col.O);
  }
  if (has_extensions(factory)) {
    // Starts the row only; print_extension_list continues it and the newline follows separately.
    n_print("  %s%-25s%s", col.B, "Extensions", col.O);
    print_extension_list(factory);
    g_print("\n");
  }
  n_print("\n");
  if (g_autoptr(MrwPlugin) plugin = mrw_plugin_feature_get_plugin(feature))
    print_plugin_details(plugin);
  clear_prefix();
  return 0;
}

// Like print_element_info, but the object is made directly from the type named by the factory.
int print_tracer_info(MrwPluginFeature *feature, gboolean show_names) {
  g_autoptr(MrwPluginFeature) loaded = mrw_plugin_feature_load(feature);
  if (loaded == nullptr) {
    g_print("%stracer plugin couldn't be loaded%s\n", col.O, col.O);
    return -1;
  }
  GType type = mrw_tracer_factory_get_tracer_type(MRW_TRACER_FACTORY(loaded));
  // A type of 0 must not reach g_object_new, so it ends in the same error as a failed
  // construction.
  GObject *tracer = type ? G_OBJECT(g_object_new(type, nullptr)) : nullptr;
  if (tracer == nullptr) {
    g_print("%scouldn't construct tracer for some reason%s\n", col.O, col.O);
    return -1;
  }
  g_object_ref_sink(tracer);
  const gchar *name = mrw_plugin_feature_get_name(feature);
  set_prefix_for(name, show_names);
  n_print("%sFactory Details%s:\n", col.Y, col.O);
  n_print("  %s%-25s%s%s%s\n", col.B, "Name", col.O, name, col.O);
  n_print("\n");
  if (g_autoptr(MrwPlugin) plugin = mrw_plugin_feature_get_plugin(feature))
    print_plugin_details(plugin);
  print_hierarchy(type);
  print_interfaces(type);
  // Passing the tracer makes the listing show the values it was created with.
  print_object_properties_info(tracer, G_OBJECT_GET_CLASS(tracer), "Tracer Properties");
  // The name printed in the example is this tracer's own, so the line can be copied and filled in.
  n_print("\n%sNOTE: those properties can be set using the `MRW_TRACERS` environment variable as follow:%s\n\n"
          "    $ %sMRW_TRACERS%s=\"%s%s%s(%sproperty1-name%s=value1,%sproperty2-name%s=value2));....\"",
          col.Y, col.O, col.G, col.O, col.Y, name, col.O, col.B, col.O, col.B, col.O);
  g_object_unref(tracer);
  clear_prefix();
  return 0;
}

/* ---- registry-wide listings ---- */

void print_feature_list(gboolean print_all, const char *types) {
  // The parts of --types, split at "/". Each gets a capital first letter to match the spelling of
  // class texts, so "codec/decoder" is searched as "Codec" and "Decoder".
  std::vector<std::string> parts;
  if (types != nullptr) {
    g_auto(GStrv) split = g_strsplit(types, "/", -1);
    for (gchar **p = split; *p; ++p) {
      std::string part = *p;
      if (!part.empty())
        part[0] = g_ascii_toupper(part[0]);
      parts.push_back(part);
    }
  }
  int plugin_count = 0, feature_count = 0, blacklist_count = 0;
  GList *plugins = sorted_plugins();
  for (GList *l = plugins; l; l = l->next) {
    MrwPlugin *plugin = MRW_PLUGIN(l->data);
    ++plugin_count;
    // Blacklisted plugins are included in the plugin total, but their features are neither listed
    // nor counted.
    if (mrw_plugin_is_blacklisted(plugin)) {
      ++blacklist_count;
      continue;
    }
    const gchar *plugin_name = mrw_plugin_get_name(plugin);
    GList *features = sorted_features(plugin_name);
    for (GList *f = features; f; f = f->next) {
      MrwPluginFeature *feature = MRW_PLUGIN_FEATURE(f->data);
      const gchar *name = mrw_plugin_feature_get_name(feature);
      // Counted before any filtering, so the total at the end does not depend on --types.
      ++feature_count;
      if (MRW_IS_ELEMENT_FACTORY(feature)) {
        MrwElementFactory *factory = MRW_ELEMENT_FACTORY(feature);
        const gchar *klass = mrw_element_factory_get_metadata(factory, "klass");
        // All parts have to occur somewhere in the class text, in any order. Without --types the
        // list is empty, all_of is true and every element passes.
        bool passes = std::all_of(parts.begin(), parts.end(), [klass](const std::string &p) {
          return klass != nullptr && strstr(klass, p.c_str()) != nullptr;
        });
        if (passes) {
          if (print_all)
            print_element_info(feature, TRUE);
          else
            g_print("%s%s%s:  %s%s%s: %s%s%s\n", col.B, plugin_name, col.O, col.G, name, col.O, col.O,
                    mrw_element_factory_get_metadata(factory, "long-name"), col.O);
        }
      } else if (types != nullptr || print_all) {
        // Other kinds of feature have no element class to match and no detailed form here, so they
        // appear only in the plain listing.
        continue;
      } else if (MRW_IS_TYPE_FIND_FACTORY(feature)) {
        MrwTypeFindFactory *tf = MRW_TYPE_FIND_FACTORY(feature);
        g_print("%s%s%s: %s%s%s: ", col.B, plugin_name, col.O, col.G, name, col.O);
        if (has_extensions(tf)) {
          print_extension_list(tf);
          g_print("\n");
        } else {
          g_print("%sno extensions%s\n", col.O, col.O);
        }
      } else {
        n_print("%s%s%s:  %s%s%s (%s%s%s)\n", col.B, plugin_name, col.O, col.G, name, col.O, col.O,
                G_OBJECT_TYPE_NAME(feature), col.O);
      }
    }
    mrw_plugin_feature_list_free(features);
  }
  mrw_plugin_list_free(plugins);

  g_print("\n");
  g_print(_("%sTotal count%s: %s"), col.B, col.O, col.O);
  // ngettext picks the singular or plural by the first count and needs the same number again as
  // the printed argument.
  g_print(ngettext("%d plugin", "%d plugins", plugin_count), plugin_count);
  if (blacklist_count > 0) {
    g_print(" (");
    g_print(ngettext("%d blacklist entry", "%d blacklist entries", blacklist_count), blacklist_count);
    g_print(" not shown)");
  }
  g_print("%s, %s", col.O, col.O);
  g_print(ngettext("%d feature", "%d features", feature_count), feature_count);
  g_print("%s\n", col.O);
}

// Goes through all plugins and prints the blacklisted ones by plugin name, followed by their
// number.
void print_blacklist() {
  int count = 0;
  g_print("%s%s%s\n", col.Y, _("Blacklisted files:"), col.O);
  GList *plugins = sorted_plugins();
  for (GList *l = plugins; l; l = l->next)
    if (mrw_plugin_is_blacklisted(MRW_PLUGIN(l->data))) {
      g_print("  %s\n", mrw_plugin_get_name(MRW_PLUGIN(l->data)));
      ++count;
    }
  mrw_plugin_list_free(plugins);
  g_print("\n");
  g_print(_("%sTotal count%s: %s"), col.B, col.O, col.O);
  g_print(ngettext("%d blacklisted file", "%d blacklisted files", count), count);
  g_print("%s\n", col.O);
}

// Creates every element once, because the handler interface is examined on an instance. Failures
// are reported in the output and the loop carries on.
void print_uri_handlers() {
  GList *plugins = sorted_plugins();
  for (GList *l = plugins; l; l = l->next) {
    MrwPlugin *plugin = MRW_PLUGIN(l->data);
    GList *features = sorted_features(mrw_plugin_get_name(plugin));
    for (GList *f = features; f; f = f->next) {
      if (!MRW_IS_ELEMENT_FACTORY(f->data))
        continue;
      MrwPluginFeature *feature = MRW_PLUGIN_FEATURE(f->data);
      // Released at the end of each pass, also when a continue leaves it early.
      g_autoptr(MrwPluginFeature) loaded = mrw_plugin_feature_load(feature);
      if (loaded == nullptr) {
        g_print("element plugin %s couldn't be loaded\n", mrw_plugin_get_name(plugin));
        continue;
      }
      MrwElementFactory *factory = MRW_ELEMENT_FACTORY(loaded);
      MrwElement *element = mrw_element_factory_create(factory, nullptr);
      if (element == nullptr) {
        g_print("couldn't construct element for %s for some reason\n", mrw_plugin_feature_get_name(feature));
        continue;
      }
      g_object_ref_sink(element);
      if (MRW_IS_URI_HANDLER(element)) {
        MrwURIHandler *handler = MRW_URI_HANDLER(element);
        MrwURIType type = mrw_uri_handler_get_uri_type(handler);
        // Seen from the application: a sink writes to the URI and a source reads from it.
        const char *dir = type == MRW_URI_SINK ? "write" : type == MRW_URI_SRC ? "read" : "unknown";
        g_print("%s%s%s (%s%s%s, %srank %u%s): ", col.G, mrw_plugin_feature_get_name(feature), col.O, col.M, dir,
                col.O, col.V, mrw_plugin_feature_get_rank(feature), col.O);
        const gchar *const *protocols = mrw_uri_handler_get_protocols(handler);
        for (int i = 0; protocols && protocols[i]; ++i)
          g_print("%s%s%s%s", i ? ", " : "", col.Y, protocols[i], col.O);
        g_print("\n");
      }
      g_object_unref(element);
    }
    mrw_plugin_feature_list_free(features);
  }
  mrw_plugin_list_free(plugins);
}

// With install hints only the machine-readable lines are printed and the description is left out.
void print_plugin(MrwPlugin *plugin, gboolean install_hints) {
  if (install_hints) {
    print_plugin_install_hints(plugin);
    return;
  }
  print_plugin_details(plugin);
  print_plugin_status(plugin);
  print_plugin_features(plugin);
}

// An element, type finder or tracer of that name; -1 when there is none or it failed.
int describe_feature(const char *name) {
  // Pairs each kind of feature with its printer. It stores the type functions and not their
  // results, so a type is asked for only when the lookup reaches it.
  static const struct {
    GType (*type)();
    int (*print)(MrwPluginFeature *, gboolean);
  } kinds[] = {{mrw_element_factory_get_type, print_element_info},
               {mrw_type_find_factory_get_type, print_typefind_info},
               {mrw_tracer_factory_get_type, print_tracer_info}};
  // The first kind that has a feature of this name decides. If its printer fails, the remaining
  // kinds are not tried and main goes on to look for a plugin.
  for (const auto &kind : kinds) {
    g_autoptr(MrwPluginFeature) feature = mrw_registry_find_feature(mrw_registry_get(), name, kind.type());
    if (feature != nullptr)
      return kind.print(feature, FALSE);
  }
  return -1;
}

}  // namespace

// Parses the options, answers the version and existence questions, then either lists the registry
// or describes one name. After parsing succeeds, all paths leave through done, which frees what
// the options allocated.
int main(int, char **argv) {
  // plugin_name is a switch and not a name: with --plugin the argument is looked up as a plugin
  // straight away.
  gboolean print_all = FALSE, print_blacklist_opt = FALSE, print_aii = FALSE, plugin_name = FALSE;
  gboolean check_exists = FALSE, uri_handlers = FALSE, colour_always = FALSE, show_version = FALSE;
  gchar *types = nullptr, *min_version = nullptr;
  const GOptionEntry options[] = {
      {"print-all", 'a', 0, G_OPTION_ARG_NONE, &print_all, N_("Print all elements"), nullptr},
      {"print-blacklist", 'b', 0, G_OPTION_ARG_NONE, &print_blacklist_opt, N_("Print list of blacklisted files"),
       nullptr},
      {"print-plugin-auto-install-info", 0, 0, G_OPTION_ARG_NONE, &print_aii,
       N_("Print a machine-parsable list of features the specified plugin or all plugins provide.\n"
          "                                       Useful in connection with external automatic plugin "
          "installation mechanisms"),
       nullptr},
      {"plugin", 0, 0, G_OPTION_ARG_NONE, &plugin_name, N_("List the plugin contents"), nullptr},
      {"types", 't', 0, G_OPTION_ARG_STRING, &types,
       N_("A slashes ('/') separated list of types of elements (also known as klass) to list. (unordered)"), nullptr},
      {"exists", 0, 0, G_OPTION_ARG_NONE, &check_exists, N_("Check if the specified element or plugin exists"),
       nullptr},
      {"atleast-version", 0, 0, G_OPTION_ARG_STRING, &min_version,
       N_("When checking if an element or plugin exists, also check that its version is at least the version "
          "specified"),
       nullptr},
      {"uri-handlers", 'u', 0, G_OPTION_ARG_NONE, &uri_handlers,
       N_("Print supported URI schemes, with the elements that implement them"), nullptr},
      {"no-colors", 0, G_OPTION_FLAG_REVERSE, G_OPTION_ARG_NONE, &colours_on,
       N_("Disable colors in output. You can also achieve the same by setting 'MRW_INSPECT_NO_COLORS' environment "
          "variable to any value."),
       nullptr},
      {"sort", 0, 0, G_OPTION_ARG_CALLBACK, (gpointer)sort_option,
       N_("Sort plugins and features. Sorting keys: name (default), none."), "<sort-key>"},
      {"color", 'C', 0, G_OPTION_ARG_NONE, &colour_always, N_("Color output, even when not sending to a tty."),
       nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &show_version, N_("Print version information and exit"), nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};

  // The locale has to be set before the first message is translated, and the help text of the
  // options is translated during parsing.
  setlocale(LC_ALL, "");
  bindtextdomain(GETTEXT_PACKAGE, MRW_LOCALEDIR);
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  textdomain(GETTEXT_PACKAGE);
  // Keeps GLib from warning about deprecated properties, which reading all properties of an
  // element would touch. The FALSE leaves a value set by the user in place.
  g_setenv("G_ENABLE_DIAGNOSTIC", "0", FALSE);
  g_set_prgname("mrw-inspect-1.0");

  GOptionContext *ctx = g_option_context_new("[ELEMENT-NAME | PLUGIN-NAME]");
  g_option_context_set_description(ctx, _("A name is loaded as a plugin file only when it contains \"/\" or ends "
                                          "in \".so\" (\"./NAME\" for a file in the current directory).\n"));
  g_option_context_add_main_entries(ctx, options, GETTEXT_PACKAGE);
  g_option_context_add_group(ctx, mrw_init_get_option_group());
  g_autoptr(GError) err = nullptr;
  // The parser removes the options it recognises and frees their strings, so it gets a copy and
  // not argv itself.
  gchar **args = g_strdupv(argv);
  if (!g_option_context_parse_strv(ctx, &args, &err)) {
    g_printerr("Error initializing: %s\n", err->message);
    g_option_context_free(ctx);
    g_strfreev(args);
    return -1;
  }
  g_option_context_free(ctx);
  // Counts what is left after parsing, the program name included. 1 therefore means that no
  // element or plugin was named.
  int argc = (int)g_strv_length(args);
  int status = 0;

  if (show_version) {
    g_autofree gchar *version = mrw_version_string();
    g_print("%s version %d.%d.%d\n", g_get_prgname(), 1, 29, 2);
    g_print("%s\n", version);
    g_print("%s\n", "Unknown package origin");
    goto done;
  }
  if (print_all && argc > 1) {
    g_printerr("-a requires no extra arguments\n");
    status = -1;
    goto done;
  }
  if (uri_handlers && argc > 1) {
    g_printerr("-u requires no extra arguments\n");
    status = -1;
    goto done;
  }
  {
    // The inner block ends the life of these variables before the label. C++ doesn't allow a goto
    // to jump past an initialisation into its scope.
    guint major = 1, minor = 29, micro = 0;
    if (min_version != nullptr) {
      // At least major and minor are required. "1.4" fills two numbers and leaves micro at 0,
      // while "1" is refused.
      if (sscanf(min_version, "%u.%u.%u", &major, &minor, &micro) < 2) {
        g_printerr("Can't parse version '%s' passed to --atleast-version\n", min_version);
        status = -1;
        goto done;
      }
      // Asking for a minimum version implies the existence check, so --exists need not be given as
      // well.
      check_exists = TRUE;
    }
    if (check_exists) {
      if (argc == 1) {
        g_printerr("--exists requires an extra command line argument\n");
        status = -1;
      } else if (plugin_name) {
        g_printerr("Checking for plugins is not supported yet\n");
        status = -1;
      } else {
        // The answer is the exit status alone: 0 when the feature exists, 1 when it does not and 2
        // when it is older than asked for.
        g_autoptr(MrwPluginFeature) feature = mrw_registry_lookup_feature(mrw_registry_get(), args[1]);
        if (feature == nullptr)
          status = 1;
        else if (min_version != nullptr && !mrw_plugin_feature_check_version(feature, major, minor, micro))
          status = 2;
      }
      goto done;
    }
  }

  // The colour test: standard output must be a terminal that GLib would colour.
  if (g_getenv("MRW_INSPECT_NO_COLORS") != nullptr ||
      !(isatty(STDOUT_FILENO) && g_log_writer_supports_color(STDOUT_FILENO)))
    colours_on = FALSE;
  if (!colours_on)
    colours_off();

  if (uri_handlers) {
    print_uri_handlers();
    goto done;
  }
  // -a was already refused together with a name, so this covers every run without one. The
  // blacklist takes precedence over the install hints, and both over the feature list.
  if (argc == 1 || print_all) {
    if (print_blacklist_opt)
      print_blacklist();
    else if (print_aii)
      print_all_install_hints();
    else
      print_feature_list(print_all, types);
    goto done;
  }
  {
    // Only the last argument is described; earlier ones are ignored.
    const char *name = args[argc - 1];
    // A feature is preferred to a plugin of the same name. When describing fails, the same name is
    // tried as a plugin.
    if (!plugin_name && describe_feature(name) == 0)
      goto done;
    g_autoptr(MrwPlugin) plugin = mrw_registry_find_plugin(mrw_registry_get(), name);
    // A bare name is a feature or plugin name, never a file: a mistyped name must not load
    // whatever file of that name the current directory holds.
    if (plugin == nullptr && (strchr(name, '/') != nullptr || g_str_has_suffix(name, ".so")) &&
        g_file_test(name, G_FILE_TEST_EXISTS)) {
      g_autoptr(GError) load_error = nullptr;
      plugin = mrw_plugin_load_file(name, &load_error);
      if (plugin == nullptr) {
        g_printerr(_("Could not load plugin file: %s\n"), load_error->message);
        status = -1;
        goto done;
      }
    }
    if (plugin == nullptr) {
      g_printerr(_("No such element or plugin '%s'\n"), name);
      status = -1;
      goto done;
    }
    print_plugin(plugin, print_aii);
  }

// The strings stored by the options and the argument copy belong to main. They are freed before
// the framework is shut down, and blocks left by goto have already released their own references.
done:
  g_strfreev(args);
  g_free(types);
  g_free(min_version);
  mrw_deinit();
  return status;
}
