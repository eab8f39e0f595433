/* Plugin description of mrw-inspect-1.0: its details, status messages and features. */
#include "inspect.h"

#include <string>

namespace mrw_inspect {

/* ---- plugin details, status and features ---- */

void print_plugin_details(MrwPlugin *plugin) {
  // Pads the label to 25 columns so that the values line up, and replaces a null value with
  // "(null)" so that an unset detail still gets its row.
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
  // The link is built from the base URL, the plugin name twice over in neither case: just once, as
  // the last path part, and it appears only for plugins that pass the documentation test.
  if (plugin_qualifies_for_docs(plugin))
    n_print("%s%-25s%s%s%s/%s/%s\n", col.B, "Documentation", col.O, col.O, MRW_INSPECT_DOC_BASE_URL,
            mrw_plugin_get_name(plugin), col.O);
  // The row is left out when the plugin has no release date. The text is copied first because the
  // separators are overwritten in place.
  if (const gchar *date = mrw_plugin_get_release_date_string(plugin)) {
    std::string text = date;
    const char *suffix = "";
    // A "T" marks a date that carries a time. An ending of "T10:20Z" becomes " 10:20 (UTC)": both
    // letters turn into spaces and the suffix follows directly. A date without "T" is printed
    // unchanged and gets no suffix.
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

namespace {

void print_plugin_status(MrwPlugin *plugin) {
  push_indent();
  // A null list prints nothing. The second newline in the format leaves an empty line after each
  // message, which keeps neighbouring messages apart.
  auto each = [](const gchar *const *list, const char *colour, const char *label) {
    for (int i = 0; list && list[i]; ++i)
      n_print("%s%s:%s %s\n\n", colour, label, col.O, list[i]);
  };
  each(mrw_plugin_get_status_infos(plugin), col.G, "Info");
  each(mrw_plugin_get_status_warnings(plugin), col.Y, "Warning");
  each(mrw_plugin_get_status_errors(plugin), col.R, "Error");
  pop_indent();
}

// Makes one pass that prints a row per feature and counts it by kind, then prints the totals. Each
// feature adds to exactly one kind, so the kind counts add up to total.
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
      // Tracers and unrecognised features share this row, which shows the GObject type name in
      // place of a long name; the inner test just decides which counter grows.
      n_print("  %s%s%s (%s%s%s)\n", col.G, name, col.O, col.G, G_OBJECT_TYPE_NAME(feature), col.O);
      if (MRW_IS_TRACER_FACTORY(feature))
        ++tracers;
      else
        ++others;
    }
  }
  // The loop borrows the features and their names from the list, so the list is released only once
  // the loop is done.
  mrw_plugin_feature_list_free(features);
  n_print("\n");
  n_print("  %s%d features%s:\n", col.Y, total, col.O);
  // Kinds with a count of zero get no line. Each format passed in must take three strings, an int
  // and a string, in that order, because the arguments are fixed here. Two elements and one tracer
  // give "3 features", then "2 elements" and "1 tracers".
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

} // namespace

// The install hints replace the description instead of being added to it, which keeps descriptive
// text out of the output that is meant for machines.
void print_plugin(MrwPlugin *plugin, gboolean install_hints) {
  if (install_hints) {
    print_plugin_install_hints(plugin);
    return;
  }
  print_plugin_details(plugin);
  print_plugin_status(plugin);
  print_plugin_features(plugin);
}

} // namespace mrw_inspect
