/* Registry-wide listings of mrw-inspect-1.0: every feature (or every element in full), the
 * blacklist, the URI handlers, and the machine-parsable install hints. */
#include "inspect.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace mrw_inspect {

/* ---- registry-wide listings ---- */

void print_feature_list(gboolean print_all, const char *types) {
  // The filter is cut at each slash and every part gets a capital first letter, so decoder/audio
  // becomes Decoder and Audio. An element has to match all parts to be shown.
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
    // A blacklisted plugin is counted in both totals, but its features are neither listed nor
    // counted.
    if (mrw_plugin_is_blacklisted(plugin)) {
      ++blacklist_count;
      continue;
    }
    const gchar *plugin_name = mrw_plugin_get_name(plugin);
    GList *features = sorted_features(plugin_name);
    for (GList *f = features; f; f = f->next) {
      MrwPluginFeature *feature = MRW_PLUGIN_FEATURE(f->data);
      const gchar *name = mrw_plugin_feature_get_name(feature);
      // Counted before any filtering, so the total at the end also covers features that print no
      // line.
      ++feature_count;
      if (MRW_IS_ELEMENT_FACTORY(feature)) {
        MrwElementFactory *factory = MRW_ELEMENT_FACTORY(feature);
        const gchar *klass = mrw_element_factory_get_metadata(factory, "klass");
        // all_of() over no parts is true, so without a filter each element passes, even one with
        // no klass; with a filter, a missing klass fails. Parts match as case-sensitive
        // substrings, in whatever order they were given.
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
        // The filter looks at the klass of elements, and print_all prints elements in full, so in
        // both modes other kinds of feature give no line.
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

// The counterpart of print_feature_list(), which leaves these entries out: here only blacklisted
// plugins are named and counted, and an empty result still prints the total.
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

// Whether an element handles URIs is tested on an instance, so each element factory is loaded and
// an element made from it. A failure prints a line and the loop moves on to the next feature.
void print_uri_handlers() {
  GList *plugins = sorted_plugins();
  for (GList *l = plugins; l; l = l->next) {
    MrwPlugin *plugin = MRW_PLUGIN(l->data);
    GList *features = sorted_features(mrw_plugin_get_name(plugin));
    for (GList *f = features; f; f = f->next) {
      if (!MRW_IS_ELEMENT_FACTORY(f->data))
        continue;
      MrwPluginFeature *feature = MRW_PLUGIN_FEATURE(f->data);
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
      // Takes over the floating reference of a new object; the g_object_unref() at the end of the
      // round drops it for handlers and other elements alike.
      g_object_ref_sink(element);
      if (MRW_IS_URI_HANDLER(element)) {
        MrwURIHandler *handler = MRW_URI_HANDLER(element);
        MrwURIType type = mrw_uri_handler_get_uri_type(handler);
        const char *dir = type == MRW_URI_SINK ? "write" : type == MRW_URI_SRC ? "read" : "unknown";
        g_print("%s%s%s (%s%s%s, %srank %u%s): ", col.G, mrw_plugin_feature_get_name(feature), col.O, col.M, dir, col.O,
                col.V, mrw_plugin_feature_get_rank(feature), col.O);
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

/* ---- install hints ---- */

namespace {

void print_codec_hints(MrwElementFactory *factory) {
  const gchar *klass = mrw_element_factory_get_metadata(factory, "klass");
  // strstr() below needs a non-null string. A factory without klass logs a critical message and
  // gives no codec hint.
  g_return_if_fail(klass != NULL);
  auto has_any = [klass](std::initializer_list<const char *> words) {
    return std::any_of(words.begin(), words.end(), [klass](const char *w) { return strstr(klass, w) != nullptr; });
  };
  const char *role = nullptr;
  MrwPadDirection direction = MRW_PAD_UNKNOWN;
  // Decoding words are tested first, so an element with words from both groups counts as a
  // decoder. The match is case-sensitive: Depay does not contain Pay, nor Demuxer Muxer. A decoder
  // is described by what it accepts, its sink, and an encoder by what it produces, its source.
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
  // Takes the first template of the wanted direction; the !templ test ends the loop, and later
  // ones are ignored.
  for (const GList *l = mrw_element_factory_get_static_pad_templates(factory); l && !templ; l = l->next) {
    auto *t = static_cast<const MrwStaticPadTemplate *>(l->data);
    if (t->direction == direction)
      templ = t;
  }
  g_autoptr(MrwCaps) caps = templ ? mrw_static_pad_template_get_caps(templ) : nullptr;
  const gchar *name = mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory));
  // Covers both a missing template and one that yields no caps. The message goes to stderr, so
  // stdout carries only hints for a program to parse.
  if (caps == nullptr) {
    g_printerr("Couldn't find static pad template for %s '%s'\n", role, name);
    return;
  }
  // Fields are removed in place below, so the caps must not be shared with another holder.
  // g_autoptr releases the pointer held at scope end, which is the one assigned here.
  caps = mrw_caps_make_writable(caps);
  // These fields vary from stream to stream, so a hint leaves them out and keeps the rest:
  // width=640 goes, while a field such as profile stays.
  static const char *const dropped[] = {
      "pixel-aspect-ratio", "framerate", "channels", "width", "height", "rate", "depth", "clock-rate"};
  for (guint i = 0; i < mrw_caps_get_size(caps); ++i) {
    MrwStructure *s = mrw_caps_get_structure(caps, i);
    for (const char *field : dropped)
      mrw_structure_remove_field(s, field);
    g_autofree gchar *text = mrw_structure_to_string(s);
    g_print("%s-%s\n", role, text);
  }
}

} // namespace

// Prints an element line for each factory of this plugin, then its URI lines and codec hints. It
// reads factory data only, so unlike print_uri_handlers() it makes no elements.
void print_plugin_install_hints(MrwPlugin *plugin) {
  const gchar *plugin_name = mrw_plugin_get_name(plugin);
  GList *factories = mrw_registry_get_feature_list(mrw_registry_get(), MRW_TYPE_ELEMENT_FACTORY);
  // Sorting can change the head of the list, so the result has to be stored back for the loop and
  // the final free.
  if (sort_by_name)
    factories = g_list_sort(factories, compare_feature_names);
  for (GList *l = factories; l; l = l->next) {
    MrwElementFactory *factory = MRW_ELEMENT_FACTORY(l->data);
    // g_strcmp0() is nonzero when the names differ, so this skips factories of other plugins; it
    // also accepts null names.
    if (g_strcmp0(mrw_plugin_feature_get_plugin_name(MRW_PLUGIN_FEATURE(factory)), plugin_name))
      continue;
    g_print("element-%s\n", mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory)));
    const gchar *const *protocols = mrw_element_factory_get_uri_protocols(factory);
    MrwURIType type = mrw_element_factory_get_uri_type(factory);
    // A null protocol list is skipped, and a type other than sink or source prints nothing for its
    // protocols.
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

void print_all_install_hints() {
  GList *plugins = sorted_plugins();
  for (GList *l = plugins; l; l = l->next)
    print_plugin_install_hints(MRW_PLUGIN(l->data));
  mrw_plugin_list_free(plugins);
}

} // namespace mrw_inspect
