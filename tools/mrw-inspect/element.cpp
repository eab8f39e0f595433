/* Feature description of mrw-inspect-1.0: an element in full (factory, pads, clocking, URI
 * handling, properties, signals, children, presets), a type finder and a tracer. */
#include "inspect.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace mrw_inspect {

/* ---- element details ---- */

namespace {

// Prints the rank, then each metadata entry the factory reports, then a documentation link where
// one applies. A null plugin only costs the link. The rows share the %-25s label column, so a new
// row needs the same width to line up.
void print_factory_details(MrwElementFactory *factory, MrwPlugin *plugin) {
  n_print("%sFactory Details:%s\n", col.Y, col.O);
  push_indent();
  guint rank = mrw_plugin_feature_get_rank(MRW_PLUGIN_FEATURE(factory));
  n_print("%s%-25s%s%s (%d)%s\n", col.B, "Rank", col.O, rank_name(rank).c_str(), rank, col.O);
  g_auto(GStrv) keys = mrw_element_factory_get_metadata_keys(factory);
  // Set when the metadata already names a documentation page, in which case the generated link
  // below is left out.
  bool has_doc_uri = false;
  for (gchar **k = keys; k && *k; ++k) {
    const gchar *value = mrw_element_factory_get_metadata(factory, *k);
    has_doc_uri = has_doc_uri || !strcmp(*k, "doc-uri");
    std::string key = *k;
    if (!key.empty())
      key[0] = g_ascii_toupper(key[0]);
    n_print("%s%-25s%s%s%s\n", col.B, key.c_str(), col.O, value, col.O);
  }
  if (plugin != nullptr && !has_doc_uri && !mrw_element_factory_get_skip_documentation(factory) &&
      plugin_qualifies_for_docs(plugin)) {
    // The feature count decides the form of the link. A plugin with one feature gets
    // plugin/#name-page, an anchor on the plugin's page; with more, it is plugin/name.html. The
    // list is only counted, so it is freed at once.
    GList *features = mrw_registry_get_feature_list_by_plugin(mrw_registry_get(), mrw_plugin_get_name(plugin));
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

// Prints the ancestry as a tree, root first. g_type_parent() climbs towards the root and gives 0
// past it, so inserting at the front turns the order round.
void print_hierarchy(GType type) {
  std::vector<GType> chain;
  for (GType t = type; t != 0; t = g_type_parent(t))
    chain.insert(chain.begin(), t);
  // Each row is built from several g_print calls, so the prefix is written by hand once per row;
  // n_print would repeat prefix and indentation before each piece.
  const gchar *name_prefix = current_prefix();
  for (size_t depth = 0; depth < chain.size(); ++depth) {
    if (name_prefix != nullptr)
      g_print("%s%s%s", col.G, name_prefix, col.O);
    if (depth > 0) {
      // Connector and filler are both six columns wide, so each level moves six columns right.
      // Depth 1 has the connector alone; depth 3 has two fillers, 12 columns, before it.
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
  } names[] = {{MRW_ELEMENT_FLAG_LOCKED_STATE, "LOCKED_STATE"},
               {MRW_ELEMENT_FLAG_SINK, "SINK"},
               {MRW_ELEMENT_FLAG_SOURCE, "SOURCE"},
               {MRW_ELEMENT_FLAG_PROVIDE_CLOCK, "PROVIDE_CLOCK"},
               {MRW_ELEMENT_FLAG_REQUIRE_CLOCK, "REQUIRE_CLOCK"},
               {MRW_ELEMENT_FLAG_INDEXABLE, "REQUIRE_INDEXABLE"}};
  guint32 flags = mrw_element_get_flags(element);
  n_print(_("%sElement Flags%s:\n"), col.Y, col.O);
  push_indent();
  for (const auto &n : names)
    if (flags & n.flag)
      n_print("- %s%s%s\n", col.G, n.name, col.O);
  pop_indent();
  n_print("\n");
}

void print_pad_templates(MrwElementFactory *factory, MrwElement *element) {
  n_print("%sPad Templates%s:\n", col.Y, col.O);
  push_indent();
  // Only pointers are collected and sorted, so the factory's own list keeps its order. The stable
  // sort leaves templates with equal names in the order the factory gave them.
  std::vector<const MrwStaticPadTemplate *> templates;
  for (const GList *l = mrw_element_factory_get_static_pad_templates(factory); l; l = l->next)
    templates.push_back(static_cast<const MrwStaticPadTemplate *>(l->data));
  if (templates.empty())
    n_print("%snone%s\n", col.O, col.O);
  std::stable_sort(templates.begin(), templates.end(),
                   [](auto *a, auto *b) { return strcmp(a->name_template, b->name_template) < 0; });
  for (size_t i = 0; i < templates.size(); ++i) {
    const MrwStaticPadTemplate *t = templates[i];
    // The choice is between whole format strings, each with the same five %s. A new branch has to
    // keep their number and order, because one n_print call serves them all.
    const char *dir = t->direction == MRW_PAD_SRC    ? "%sSRC template%s: %s'%s'%s\n"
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
      g_autoptr(MrwCaps) caps = mrw_static_pad_template_get_caps(t);
      if (caps != nullptr)
        print_caps(caps, "", "");
      pop_indent();
    }
    // The pad type is read from the class template of the same name. No match gives type 0, and
    // both 0 and the plain MRW_TYPE_PAD skip the property listing, leaving it to pad subclasses.
    MrwPadTemplate *class_templ = mrw_element_class_get_pad_template(MRW_ELEMENT_GET_CLASS(element), t->name_template);
    GType pad_type = class_templ ? mrw_pad_template_get_pad_type(class_templ) : 0;
    if (pad_type != 0 && pad_type != MRW_TYPE_PAD) {
      n_print("%sType%s: %s%s%s\n", col.B, col.O, col.G, g_type_name(pad_type), col.O);
      // There is no pad object here, so the listing works from the class and shows defaults. The
      // reference keeps the class loaded while it is read and has to be dropped afterwards.
      auto *pad_class = static_cast<GObjectClass *>(g_type_class_ref(pad_type));
      print_object_properties_info(nullptr, pad_class, "Pad Properties");
      g_type_class_unref(pad_class);
    }
    pop_indent();
    if (i + 1 < templates.size())
      n_print("\n");
  }
  pop_indent();
}

void print_clocking(MrwElement *element) {
  guint32 flags = mrw_element_get_flags(element);
  bool requires_clock = flags & MRW_ELEMENT_FLAG_REQUIRE_CLOCK, provides = flags & MRW_ELEMENT_FLAG_PROVIDE_CLOCK;
  n_print("\n");
  // Returns before push_indent(), so push and pop stay balanced. The two flags are otherwise
  // reported independently, and an element may show both lines.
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
  // A null array and an array whose first entry is null both count as no protocols. The null test
  // has to come first, since the second test dereferences the pointer.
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

// Shows the pads that exist on the element right after construction, whereas the templates
// describe the pads it may have. An element that has not created a pad yet prints "none".
void print_pads(MrwElement *element) {
  n_print("\n");
  n_print("%sPads:%s\n", col.Y, col.O);
  push_indent();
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

// A type as written in a C prototype, split into its name and the space or stars after it. They
// are kept apart because print_signals() colours only the name and needs both lengths for
// alignment.
struct TypeWord {
  std::string word;
  const char *marker;
};

// Strings become gchar *, string arrays gchar **, and object, boxed and pointer-derived types get
// one star. G_TYPE_STRV is itself boxed, so its test has to come before the general one.
TypeWord type_word(GType type) {
  // Signal types may carry this flag bit. If it stayed set, a string type would not compare equal
  // to G_TYPE_STRING.
  type &= ~G_SIGNAL_TYPE_STATIC_SCOPE;
  if (type == G_TYPE_STRING)
    return {"gchar", " * "};
  if (type == G_TYPE_STRV)
    return {"gchar", " ** "};
  const char *marker = " ";
  // Plain G_TYPE_POINTER gets no star because its name, gpointer, already stands for a pointer.
  if (type != G_TYPE_POINTER &&
      (G_TYPE_IS_OBJECT(type) || G_TYPE_IS_BOXED(type) || G_TYPE_FUNDAMENTAL(type) == G_TYPE_POINTER))
    marker = " * ";
  return {g_type_name(type), marker};
}

// Prints C-like prototypes in two passes: ordinary signals as callbacks, then action signals as
// g_signal_emit_by_name() calls. Each pass collects its signals before printing, so a heading
// appears only when there is something under it.
void print_signals(MrwElement *element) {
  GType element_type = G_OBJECT_TYPE(element);
  bool sometimes = false;
  for (GList *l = mrw_element_class_get_pad_template_list(MRW_ELEMENT_GET_CLASS(element)); l; l = l->next)
    sometimes = sometimes || mrw_pad_template_get_presence(MRW_PAD_TEMPLATE(l->data)) == MRW_PAD_SOMETIMES;
  for (int pass = 0; pass < 2; ++pass) {
    bool actions = pass == 1;
    std::vector<GSignalQuery> found;
    // These three are looked up on MRW_TYPE_ELEMENT, where the walk below stops, so they are added
    // by hand. They are listed only if a template has sometimes pads, which can come and go at run
    // time.
    if (!actions && sometimes)
      for (const char *name : {"pad-added", "pad-removed", "no-more-pads"}) {
        GSignalQuery q;
        g_signal_query(g_signal_lookup(name, MRW_TYPE_ELEMENT), &q);
        found.push_back(q);
      }
    // Climbs from the element's own type and stops before the framework's base types, so signals
    // defined there are not repeated for each element. The test for 0 ends the walk at the root.
    for (GType t = element_type; t != MRW_TYPE_ELEMENT && t != MRW_TYPE_OBJECT && t != 0; t = g_type_parent(t)) {
      // For a subclass of bin this level is skipped and the walk goes on above it; the bin signals
      // are listed only when the element's type is MRW_TYPE_BIN itself.
      if (t == MRW_TYPE_BIN && t != element_type)
        continue;
      guint n = 0;
      guint *ids = g_signal_list_ids(t, &n);
      for (guint i = 0; i < n; ++i) {
        GSignalQuery q;
        g_signal_query(ids[i], &q);
        // The ACTION flag puts each signal in exactly one pass. The query's pointers refer to data
        // kept by the signal system, so the copy in found stays usable after ids is freed.
        if (((q.signal_flags & G_SIGNAL_ACTION) != 0) == actions)
          found.push_back(q);
      }
      g_free(ids);
    }
    if (found.empty())
      continue;
    n_print("\n");
    n_print(actions ? "%sElement Actions%s:\n" : "%sElement Signals%s:\n", col.Y, col.O);
    n_print("\n");
    for (const GSignalQuery &q : found) {
      TypeWord ret = type_word(q.return_type);
      // Width of the first line up to and including the opening bracket, so later arguments line
      // up under the first. A callback named pad-added returning void gives 24 + 4 + 1 + 9 - 1 =
      // 37 columns. The base is 36 for actions because g_signal_emit_by_name is longer than
      // user_function. Changing either format below means changing its number.
      std::string pad(size_t((actions ? 36 : 24) + ret.word.size() + strlen(ret.marker) + strlen(q.signal_name) - 1),
                      ' ');
      if (!actions)
        n_print("  %s\"%s\"%s :  %s%s%s%suser_function%s (%s%s%s * object%s", col.B, q.signal_name, col.O, col.G,
                ret.word.c_str(), col.O, ret.marker, col.O, col.G, g_type_name(MRW_TYPE_ELEMENT), col.O, col.O);
      else
        n_print("  %s\"%s\"%s -> %s%s%s %s:  g_signal_emit_by_name%s (%selement%s, %s\"%s\"%s", col.B, q.signal_name,
                col.O, col.G, ret.word.c_str(), col.O, ret.marker, col.O, col.O, col.O, col.B, q.signal_name, col.O);
      for (guint i = 0; i < q.n_params; ++i) {
        TypeWord arg = type_word(q.param_types[i]);
        // G_TYPE_CHAR is also named gchar, so the star in the marker is what tells a string from a
        // single character.
        bool is_const = arg.word == "gchar" && strchr(arg.marker, '*') != nullptr;
        // The comma ends the line already begun, so it goes through g_print; n_print would put
        // prefix and indentation before it. The argument starts a new line and needs both.
        g_print(",\n");
        n_print("%s%s%s%s%s%sarg%d%s", pad.c_str(), col.G, is_const ? "const " : "", arg.word.c_str(), col.O,
                arg.marker, i, col.O);
      }
      // Callbacks end with user_data, actions without a result close at once, and other actions
      // get a last argument for the address where the emission stores its result.
      if (!actions) {
        g_print(",\n");
        n_print("%s%sgpointer %suser_data%s);\n", pad.c_str(), col.G, col.O, col.O);
      } else if (q.return_type == G_TYPE_NONE) {
        n_print("%s);\n", col.O);
      } else {
        g_print(",\n");
        n_print("%s%s%s%s *%sp_return_value%s);\n", pad.c_str(), col.G, g_type_name(q.return_type), col.O, ret.marker,
                col.O);
      }
      n_print("\n");
    }
  }
}

void print_children(MrwElement *element) {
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
  g_auto(GStrv) names = mrw_preset_get_preset_names(MRW_PRESET(element));
  if (names == nullptr || names[0] == nullptr)
    return;
  n_print("\n");
  n_print("%sPresets%s:\n", col.Y, col.O);
  for (gchar **name = names; *name; ++name) {
    n_print("  \"%s\"", *name);
    // Declared inside the loop so that each comment is freed before the next preset. It is added
    // with g_print because the line already has its prefix and indentation.
    g_autofree gchar *comment = nullptr;
    if (mrw_preset_get_meta(MRW_PRESET(element), *name, "comment", &comment) && comment != nullptr)
      g_print(": %s", comment);
    g_print("\n");
  }
}

} // namespace

// Flags, pads, children and property values are read from a live element, so one is built before
// any section is printed. If loading or construction fails, a single line is printed and the
// result is -1.
int print_element_info(MrwPluginFeature *feature, gboolean show_names) {
  g_autoptr(MrwPluginFeature) loaded = mrw_plugin_feature_load(feature);
  if (loaded == nullptr) {
    g_print("%selement plugin couldn't be loaded%s\n", col.O, col.O);
    return -1;
  }
  MrwElementFactory *factory = MRW_ELEMENT_FACTORY(loaded);
  MrwElement *element = mrw_element_factory_create(factory, nullptr);
  if (element == nullptr) {
    g_print("%scouldn't construct element for some reason%s\n", col.O, col.O);
    return -1;
  }
  g_object_ref_sink(element);
  // Set after both failure exits, so each path that sets the prefix also reaches clear_prefix(). A
  // new early return below would have to clear it and release the element too.
  set_prefix_for(mrw_plugin_feature_get_name(feature), show_names);
  g_autoptr(MrwPlugin) plugin = mrw_plugin_feature_get_plugin(feature);

  print_factory_details(factory, plugin);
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
  // Passing the object along with its class shows its actual values; print_pad_templates() passes
  // null and gets the defaults.
  print_object_properties_info(G_OBJECT(element), G_OBJECT_GET_CLASS(element), "Element Properties");
  print_signals(element);
  print_children(element);
  print_presets(element);

  g_object_unref(element);
  clear_prefix();
  return 0;
}

namespace {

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
  if (MrwCaps *caps = mrw_type_find_factory_get_caps(factory)) {
    // Only the text is freed here; the caps are used without taking ownership.
    g_autofree gchar *text = mrw_caps_to_string(caps);
    n_print("  %s%-25s%s%s%s\n", col.B, "Caps", col.O, text, col.O);
  }
  if (has_extensions(factory)) {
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

int print_tracer_info(MrwPluginFeature *feature, gboolean show_names) {
  g_autoptr(MrwPluginFeature) loaded = mrw_plugin_feature_load(feature);
  if (loaded == nullptr) {
    g_print("%stracer plugin couldn't be loaded%s\n", col.O, col.O);
    return -1;
  }
  GType type = mrw_tracer_factory_get_tracer_type(MRW_TRACER_FACTORY(loaded));
  // g_object_new() needs a real type, so type 0 is turned into null here and shares the error path
  // below with a failed construction.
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
  print_object_properties_info(tracer, G_OBJECT_GET_CLASS(tracer), "Tracer Properties");
  n_print("\n%sNOTE: those properties can be set using the `MRW_TRACERS` environment variable as follow:%s\n\n"
          "    $ %sMRW_TRACERS%s=\"%s%s%s(%sproperty1-name%s=value1,%sproperty2-name%s=value2));....\"",
          col.Y, col.O, col.G, col.O, col.Y, name, col.O, col.B, col.O, col.B, col.O);
  g_object_unref(tracer);
  clear_prefix();
  return 0;
}

} // namespace

// An element, type finder or tracer of that name; -1 when there is none or it failed.
int describe_feature(const char *name) {
  // The order sets the priority: a name shared by an element and a type finder shows the element.
  // The type functions are stored as pointers and called at lookup time.
  static const struct {
    GType (*type)();
    int (*print)(MrwPluginFeature *, gboolean);
  } kinds[] = {{mrw_element_factory_get_type, print_element_info},
               {mrw_type_find_factory_get_type, print_typefind_info},
               {mrw_tracer_factory_get_type, print_tracer_info}};
  for (const auto &kind : kinds) {
    g_autoptr(MrwPluginFeature) feature = mrw_registry_find_feature(mrw_registry_get(), name, kind.type());
    // The first match ends the search even if its printer fails; its -1 is passed on and later
    // kinds are not tried. FALSE leaves the lines without the name prefix.
    if (feature != nullptr)
      return kind.print(feature, FALSE);
  }
  return -1;
}

} // namespace mrw_inspect
