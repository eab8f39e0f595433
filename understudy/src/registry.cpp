/* Plugins, their features (element factories, type finders, tracers) and the registry that
 * holds them: the built-in plugins first, then plugin files found on the plugin path. */
#include "private.h"

#include <gmodule.h>

#include <algorithm>
#include <string>
#include <vector>

/* ---- features ---- */

typedef struct {
  guint rank;
  MrwPlugin *plugin; /* not a reference: plugins own their features */
  // The feature's own copy, freed in its finalize, so a caller holding a feature reference can
  // read the name without touching the plugin pointer.
  gchar *plugin_name;
} MrwPluginFeaturePrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwPluginFeature, mrw_plugin_feature, MRW_TYPE_OBJECT)

static MrwPluginFeaturePrivate *feature_priv(MrwPluginFeature *f) {
  return static_cast<MrwPluginFeaturePrivate *>(mrw_plugin_feature_get_instance_private(f));
}

static void mrw_plugin_feature_finalize(GObject *obj) {
  g_free(feature_priv(MRW_PLUGIN_FEATURE(obj))->plugin_name);
  G_OBJECT_CLASS(mrw_plugin_feature_parent_class)->finalize(obj);
}

static void mrw_plugin_feature_class_init(MrwPluginFeatureClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_plugin_feature_finalize;
}

static void mrw_plugin_feature_init(MrwPluginFeature *) {}

guint mrw_plugin_feature_get_rank(MrwPluginFeature *f) { return feature_priv(f)->rank; }
void mrw_plugin_feature_set_rank(MrwPluginFeature *f, guint rank) { feature_priv(f)->rank = rank; }
const gchar *mrw_plugin_feature_get_name(MrwPluginFeature *f) { return mrw_object_get_name(MRW_OBJECT(f)); }
const gchar *mrw_plugin_feature_get_plugin_name(MrwPluginFeature *f) { return feature_priv(f)->plugin_name; }

// Returns a new reference, which the caller must drop; the plugin name getter above lends its
// string instead.
MrwPlugin *mrw_plugin_feature_get_plugin(MrwPluginFeature *f) {
  MrwPlugin *p = feature_priv(f)->plugin;
  return p ? MRW_PLUGIN(g_object_ref(p)) : nullptr;
}

// Hands back the same feature with one more reference, not a fresh object. The caller's first
// reference is left alone, so both have to be released.
MrwPluginFeature *mrw_plugin_feature_load(MrwPluginFeature *f) {
  // Plugins are loaded when found, so their features are ready; a blacklisted one has none.
  MrwPlugin *p = feature_priv(f)->plugin;
  if (p != nullptr && mrw_plugin_is_blacklisted(p))
    return nullptr;
  return MRW_PLUGIN_FEATURE(g_object_ref(f));
}

gboolean mrw_plugin_feature_check_version(MrwPluginFeature *f, guint major, guint minor, guint micro) {
  MrwPlugin *p = feature_priv(f)->plugin;
  if (p == nullptr || mrw_plugin_get_version(p) == nullptr)
    return FALSE;
  guint have[3] = {0, 0, 0};
  // Two numbers are enough: "1.29" leaves the micro part at 0, while "1" alone counts as
  // unreadable and fails the check.
  if (sscanf(mrw_plugin_get_version(p), "%u.%u.%u", &have[0], &have[1], &have[2]) < 2)
    return FALSE;
  const guint want[3] = {major, minor, micro};
  // The first part that differs decides, so the order must stay major, minor, micro. Falling out
  // of the loop means all three are equal, which also satisfies the request.
  for (int i = 0; i < 3; ++i)
    if (have[i] != want[i])
      return have[i] > want[i];
  return TRUE;
}

// Shared by all the register functions, which call it on the new object before handing that to
// mrw_plugin_add_feature. The plugin is stored without a reference because it owns the feature; a
// reference back would make a cycle and neither would be freed.
static void feature_setup(MrwPluginFeature *f, MrwPlugin *plugin, const gchar *name, guint rank) {
  mrw_object_set_name(MRW_OBJECT(f), name);
  MrwPluginFeaturePrivate *priv = feature_priv(f);
  priv->rank = rank;
  priv->plugin = plugin;
  priv->plugin_name = plugin ? g_strdup(mrw_plugin_get_name(plugin)) : nullptr;
}

/* ---- element factories ---- */

struct _MrwElementFactory {
  MrwPluginFeature parent_instance;
  GType type;
  // NULL-terminated and in the order the metadata was added, which the hash table below cannot
  // remember.
  gchar **metadata_keys;
  GHashTable *metadata;
  GList *static_templates; /* MrwStaticPadTemplate, owned */
  MrwURIType uri_type;
  gchar **protocols;
  gboolean skip_documentation;
  // How many elements were created without a name; it supplies the next number for a generated
  // one.
  guint made;
};

G_DEFINE_TYPE(MrwElementFactory, mrw_element_factory, MRW_TYPE_PLUGIN_FEATURE)

static void free_static_template(gpointer data) {
  auto *t = static_cast<MrwStaticPadTemplate *>(data);
  // The struct declares its strings const, but these were allocated by mrw_element_register, so
  // the casts are needed to free them.
  g_free(const_cast<gchar *>(t->name_template));
  g_free(const_cast<gchar *>(t->caps));
  g_free(t);
}

static void mrw_element_factory_finalize(GObject *obj) {
  MrwElementFactory *f = MRW_ELEMENT_FACTORY(obj);
  g_strfreev(f->metadata_keys);
  g_hash_table_unref(f->metadata);
  g_list_free_full(f->static_templates, free_static_template);
  g_strfreev(f->protocols);
  G_OBJECT_CLASS(mrw_element_factory_parent_class)->finalize(obj);
}

static void mrw_element_factory_class_init(MrwElementFactoryClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_element_factory_finalize;
}

static void mrw_element_factory_init(MrwElementFactory *f) {
  // The table frees both its keys and its values, so anything inserted must be a separate
  // allocation.
  f->metadata = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
}

static GQuark skip_documentation_quark() { return g_quark_from_static_string("mrw-skip-documentation"); }

// The mark sits on the type and is copied into the factory at registration. It therefore has to be
// set before mrw_element_register runs; setting it later does not change an existing factory.
void mrw_element_type_set_skip_documentation(GType type) {
  g_type_set_qdata(type, skip_documentation_quark(), GINT_TO_POINTER(1));
}

// Takes a snapshot of what the element class says about itself (metadata, pad templates, URI
// support), so that the factory can answer questions later without an instance or a class
// reference.
gboolean mrw_element_register(MrwPlugin *plugin, const gchar *name, guint rank, GType type) {
  g_return_val_if_fail(g_type_is_a(type, MRW_TYPE_ELEMENT), FALSE);
  auto *f = MRW_ELEMENT_FACTORY(g_object_new(MRW_TYPE_ELEMENT_FACTORY, nullptr));
  feature_setup(MRW_PLUGIN_FEATURE(f), plugin, name, rank);
  f->type = type;
  // The first reference to a class runs its class_init, so this must come before the metadata and
  // pad templates are read. It also keeps the class in place while they are.
  auto *klass = static_cast<MrwElementClass *>(g_type_class_ref(type));
  GPtrArray *keys = g_ptr_array_new();
  for (const auto &kv : mrw_element_class_metadata_list(type)) {
    // The key is duplicated twice because the array and the table each free their own copy.
    g_ptr_array_add(keys, g_strdup(kv.first.c_str()));
    g_hash_table_insert(f->metadata, g_strdup(kv.first.c_str()), g_strdup(kv.second.c_str()));
  }
  // The terminator is what g_strfreev and g_strdupv stop at; freeing the array with FALSE then
  // leaves the bare string vector to the factory.
  g_ptr_array_add(keys, nullptr);
  f->metadata_keys = reinterpret_cast<gchar **>(g_ptr_array_free(keys, FALSE));
  for (GList *l = mrw_element_class_get_pad_template_list(klass); l; l = l->next) {
    MrwPadTemplate *t = MRW_PAD_TEMPLATE(l->data);
    auto *st = g_new0(MrwStaticPadTemplate, 1);
    st->name_template = g_strdup(mrw_pad_template_get_name_template(t));
    st->direction = mrw_pad_template_get_direction(t);
    st->presence = mrw_pad_template_get_presence(t);
    g_autoptr(MrwCaps) caps = mrw_pad_template_get_caps(t);
    // Caps are kept as text, so the static template holds no reference to the caps object, which
    // is released at the end of each round.
    st->caps = mrw_caps_to_string(caps);
    f->static_templates = g_list_append(f->static_templates, st);
  }
  if (g_type_is_a(type, MRW_TYPE_URI_HANDLER)) {
    // The interface table belongs to the class and is only borrowed, so it must be used before the
    // class reference is dropped below.
    auto *iface = static_cast<MrwURIHandlerInterface *>(g_type_interface_peek(klass, MRW_TYPE_URI_HANDLER));
    if (iface != nullptr) {
      f->uri_type = iface->get_type ? iface->get_type(type) : MRW_URI_UNKNOWN;
      // Copied because the factory frees its vector in finalize, which must not touch the array
      // the handler returned. A handler that returns NULL gives NULL here too.
      f->protocols = iface->get_protocols ? g_strdupv(const_cast<gchar **>(iface->get_protocols(type))) : nullptr;
    }
  }
  f->skip_documentation = g_type_get_qdata(type, skip_documentation_quark()) != nullptr;
  // By now everything wanted from the class has been copied into the factory.
  g_type_class_unref(klass);
  mrw_plugin_add_feature(plugin, MRW_PLUGIN_FEATURE(f));
  return TRUE;
}

// Only element factories are considered, so a type finder or tracer of the same name does not get
// in the way. That filter also makes the pointer cast valid. The caller owns the reference
// returned.
MrwElementFactory *mrw_element_factory_find(const gchar *name) {
  return reinterpret_cast<MrwElementFactory *>(
      mrw_registry_find_feature(mrw_registry_get(), name, MRW_TYPE_ELEMENT_FACTORY));
}

MrwElement *mrw_element_factory_create(MrwElementFactory *factory, const gchar *name) {
  g_return_val_if_fail(MRW_IS_ELEMENT_FACTORY(factory), nullptr);
  if (factory->type == G_TYPE_INVALID)
    return nullptr;
  // Unnamed elements are named after their factory and a count, unique in the process.
  g_autofree gchar *generated = nullptr;
  // A factory called "foo" yields "foo0", then "foo1"; elements given a name do not advance the
  // count. The generated string is freed on return, whereas a name passed in stays the caller's.
  if (name == nullptr)
    name = generated =
        g_strdup_printf("%s%u", mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(factory)), factory->made++);
  auto *e = MRW_ELEMENT(g_object_new(factory->type, "name", name, nullptr));
  // The factory is attached after construction, so code that runs while the object is being built
  // cannot yet find it on the element.
  mrw_element_set_factory(e, factory);
  return e;
}

// Find and create in one step. The factory reference is dropped on return, and an unknown factory
// name gives NULL.
MrwElement *mrw_element_factory_make(const gchar *factory_name, const gchar *name) {
  g_autoptr(MrwElementFactory) f = mrw_element_factory_find(factory_name);
  return f ? mrw_element_factory_create(f, name) : nullptr;
}

GType mrw_element_factory_get_element_type(MrwElementFactory *f) { return f->type; }
// The string is lent by the factory and must not be freed; an unknown key gives NULL.
const gchar *mrw_element_factory_get_metadata(MrwElementFactory *f, const gchar *key) {
  return static_cast<const gchar *>(g_hash_table_lookup(f->metadata, key));
}
// Unlike the other getters here, this returns a copy, to be freed with g_strfreev.
gchar **mrw_element_factory_get_metadata_keys(MrwElementFactory *f) { return g_strdupv(f->metadata_keys); }
const GList *mrw_element_factory_get_static_pad_templates(MrwElementFactory *f) { return f->static_templates; }
guint mrw_element_factory_get_num_pad_templates(MrwElementFactory *f) { return g_list_length(f->static_templates); }
MrwURIType mrw_element_factory_get_uri_type(MrwElementFactory *f) { return f->uri_type; }
const gchar *const *mrw_element_factory_get_uri_protocols(MrwElementFactory *f) { return f->protocols; }
gboolean mrw_element_factory_get_skip_documentation(MrwElementFactory *f) { return f->skip_documentation; }

/* ---- type-finder factories ---- */

struct _MrwTypeFindFactory {
  MrwPluginFeature parent_instance;
  MrwTypeFindFunction function;
  gpointer user_data;
  // Called once on user_data when the factory is finalized; NULL means nobody needs telling.
  GDestroyNotify notify;
  gchar **extensions;
  MrwCaps *caps;
};

G_DEFINE_TYPE(MrwTypeFindFactory, mrw_type_find_factory, MRW_TYPE_PLUGIN_FEATURE)

static void mrw_type_find_factory_finalize(GObject *obj) {
  MrwTypeFindFactory *f = MRW_TYPE_FIND_FACTORY(obj);
  if (f->notify)
    f->notify(f->user_data);
  g_strfreev(f->extensions);
  if (f->caps)
    mrw_caps_unref(f->caps);
  G_OBJECT_CLASS(mrw_type_find_factory_parent_class)->finalize(obj);
}

static void mrw_type_find_factory_class_init(MrwTypeFindFactoryClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_type_find_factory_finalize;
}

static void mrw_type_find_factory_init(MrwTypeFindFactory *) {}

// The factory takes charge of user_data through notify, but adds its own reference to the caps, so
// the caller still has to release its one.
gboolean mrw_type_find_register(MrwPlugin *plugin, const gchar *name, guint rank, MrwTypeFindFunction func,
                                const gchar *extensions, MrwCaps *possible_caps, gpointer user_data,
                                GDestroyNotify notify) {
  auto *f = MRW_TYPE_FIND_FACTORY(g_object_new(MRW_TYPE_TYPE_FIND_FACTORY, nullptr));
  feature_setup(MRW_PLUGIN_FEATURE(f), plugin, name, rank);
  f->function = func;
  f->user_data = user_data;
  f->notify = notify;
  // "abc,def" becomes two entries. Nothing is trimmed, so a space after the comma would end up in
  // the extension. No extensions at all is stored as NULL, not as an empty vector.
  f->extensions = extensions && *extensions ? g_strsplit(extensions, ",", -1) : nullptr;
  f->caps = possible_caps ? mrw_caps_ref(possible_caps) : nullptr;
  mrw_plugin_add_feature(plugin, MRW_PLUGIN_FEATURE(f));
  return TRUE;
}

// A negative result sorts first, so ranks 256 and 128 give -1 and the higher one leads. Ranks are
// unsigned and are compared, not subtracted, since a difference could wrap round. Equal ranks fall
// back to the name, which keeps the order independent of the order of registration.
static gint by_rank_then_name(gconstpointer a, gconstpointer b) {
  auto *fa = MRW_PLUGIN_FEATURE(const_cast<gpointer>(a)), *fb = MRW_PLUGIN_FEATURE(const_cast<gpointer>(b));
  guint ra = mrw_plugin_feature_get_rank(fa), rb = mrw_plugin_feature_get_rank(fb);
  if (ra != rb)
    return ra > rb ? -1 : 1;
  return g_strcmp0(mrw_plugin_feature_get_name(fa), mrw_plugin_feature_get_name(fb));
}

// The list from the registry is already a fresh one with a reference per entry, so sorting it in
// place does not disturb the plugins' own lists. Release it with mrw_plugin_feature_list_free.
GList *mrw_type_find_factory_get_list(void) {
  return g_list_sort(mrw_registry_get_feature_list(mrw_registry_get(), MRW_TYPE_TYPE_FIND_FACTORY), by_rank_then_name);
}

const gchar *const *mrw_type_find_factory_get_extensions(MrwTypeFindFactory *f) { return f->extensions; }
MrwCaps *mrw_type_find_factory_get_caps(MrwTypeFindFactory *f) { return f->caps; }
gboolean mrw_type_find_factory_has_function(MrwTypeFindFactory *f) { return f->function != nullptr; }
// Does nothing for a factory registered without a function; mrw_type_find_factory_has_function
// tells the two apart.
void mrw_type_find_factory_call_function(MrwTypeFindFactory *f, MrwTypeFind *find) {
  if (f->function)
    f->function(find, f->user_data);
}

/* ---- tracers ---- */

typedef struct {
  gchar *params;
} MrwTracerPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwTracer, mrw_tracer, MRW_TYPE_OBJECT)

static void mrw_tracer_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  auto *priv = static_cast<MrwTracerPrivate *>(mrw_tracer_get_instance_private(MRW_TRACER(obj)));
  if (id != 1) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    return;
  }
  // The property can be written again after construction, so the earlier string is freed first; on
  // the first write it is still NULL, which g_free accepts.
  g_free(priv->params);
  priv->params = g_value_dup_string(value);
}

static void mrw_tracer_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  auto *priv = static_cast<MrwTracerPrivate *>(mrw_tracer_get_instance_private(MRW_TRACER(obj)));
  if (id != 1) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
    return;
  }
  g_value_set_string(value, priv->params);
}

static void mrw_tracer_finalize(GObject *obj) {
  auto *priv = static_cast<MrwTracerPrivate *>(mrw_tracer_get_instance_private(MRW_TRACER(obj)));
  g_free(priv->params);
  G_OBJECT_CLASS(mrw_tracer_parent_class)->finalize(obj);
}

static void mrw_tracer_class_init(MrwTracerClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_tracer_set_property;
  oc->get_property = mrw_tracer_get_property;
  oc->finalize = mrw_tracer_finalize;
  // Being a construct property, it goes through the setter once for every new tracer, with NULL
  // when no value was given.
  g_object_class_install_property(
      oc, 1,
      g_param_spec_string("params", "Params", "Extra configuration parameters", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
}

static void mrw_tracer_init(MrwTracer *) {}

struct _MrwTracerFactory {
  MrwPluginFeature parent_instance;
  GType type;
};

G_DEFINE_TYPE(MrwTracerFactory, mrw_tracer_factory, MRW_TYPE_PLUGIN_FEATURE)
static void mrw_tracer_factory_class_init(MrwTracerFactoryClass *) {}
static void mrw_tracer_factory_init(MrwTracerFactory *) {}

// Only the type is recorded here; no tracer is created. Tracers are given no rank by their plugin,
// so all carry MRW_RANK_NONE.
gboolean mrw_tracer_register(MrwPlugin *plugin, const gchar *name, GType type) {
  g_return_val_if_fail(g_type_is_a(type, MRW_TYPE_TRACER), FALSE);
  auto *f = MRW_TRACER_FACTORY(g_object_new(MRW_TYPE_TRACER_FACTORY, nullptr));
  feature_setup(MRW_PLUGIN_FEATURE(f), plugin, name, MRW_RANK_NONE);
  f->type = type;
  mrw_plugin_add_feature(plugin, MRW_PLUGIN_FEATURE(f));
  return TRUE;
}

GType mrw_tracer_factory_get_tracer_type(MrwTracerFactory *f) { return f->type; }

/* ---- plugins ---- */

struct _MrwPlugin {
  MrwObject parent_instance;
  gchar *description, *filename, *version, *license, *source, *package, *origin, *release;
  // Set for files that failed to load during a path scan; such an entry has no features and stops
  // the file from being opened again.
  gboolean blacklisted;
  GList *features; /* owned, in registration order */
  // Each stays NULL until its first message is added.
  GPtrArray *infos, *warnings, *errors;
  // NULL for plugins registered from a static description and for blacklist entries.
  GModule *module;
};

G_DEFINE_TYPE(MrwPlugin, mrw_plugin, MRW_TYPE_OBJECT)

static void mrw_plugin_finalize(GObject *obj) {
  MrwPlugin *p = MRW_PLUGIN(obj);
  // Drops the plugin's own references only; a feature that someone else still holds lives on.
  g_list_free_full(p->features, g_object_unref);
  for (gchar *s : {p->description, p->filename, p->version, p->license, p->source, p->package, p->origin, p->release})
    g_free(s);
  for (GPtrArray *a : {p->infos, p->warnings, p->errors})
    if (a)
      g_ptr_array_unref(a);
  // Modules stay open: their types are registered for the life of the process.
  G_OBJECT_CLASS(mrw_plugin_parent_class)->finalize(obj);
}

static void mrw_plugin_class_init(MrwPluginClass *klass) { G_OBJECT_CLASS(klass)->finalize = mrw_plugin_finalize; }
static void mrw_plugin_init(MrwPlugin *) {}

void mrw_plugin_add_feature(MrwPlugin *plugin, MrwPluginFeature *feature) {
  // Takes over the floating reference of a new feature, or adds one if it is not floating; either
  // way the plugin ends up owning one, which its finalize releases.
  g_object_ref_sink(feature);
  plugin->features = g_list_append(plugin->features, feature);
}

const gchar *mrw_plugin_get_name(MrwPlugin *p) { return mrw_object_get_name(MRW_OBJECT(p)); }
const gchar *mrw_plugin_get_description(MrwPlugin *p) { return p->description; }
const gchar *mrw_plugin_get_filename(MrwPlugin *p) { return p->filename; }
const gchar *mrw_plugin_get_version(MrwPlugin *p) { return p->version; }
const gchar *mrw_plugin_get_license(MrwPlugin *p) { return p->license; }
const gchar *mrw_plugin_get_source(MrwPlugin *p) { return p->source; }
const gchar *mrw_plugin_get_package(MrwPlugin *p) { return p->package; }
const gchar *mrw_plugin_get_origin(MrwPlugin *p) { return p->origin; }
const gchar *mrw_plugin_get_release_date_string(MrwPlugin *p) { return p->release; }
gboolean mrw_plugin_is_blacklisted(MrwPlugin *p) { return p->blacklisted; }

static const gchar *const *status_list(GPtrArray *a) {
  // The array is kept NULL-terminated, so its storage can be lent out directly as a string vector.
  // Adding another message may move that storage, so callers should not keep the pointer across
  // one.
  return a ? reinterpret_cast<const gchar *const *>(a->pdata) : nullptr;
}
const gchar *const *mrw_plugin_get_status_infos(MrwPlugin *p) { return status_list(p->infos); }
const gchar *const *mrw_plugin_get_status_warnings(MrwPlugin *p) { return status_list(p->warnings); }
const gchar *const *mrw_plugin_get_status_errors(MrwPlugin *p) { return status_list(p->errors); }

// Takes the address of the field because the array is only created with the first message. The
// text is copied.
static void add_status(GPtrArray **list, const gchar *text) {
  if (*list == nullptr) {
    *list = g_ptr_array_new_null_terminated(1, g_free, TRUE);
  }
  g_ptr_array_add(*list, g_strdup(text));
}
void mrw_plugin_add_status_info(MrwPlugin *p, const gchar *text) { add_status(&p->infos, text); }
void mrw_plugin_add_status_warning(MrwPlugin *p, const gchar *text) { add_status(&p->warnings, text); }
void mrw_plugin_add_status_error(MrwPlugin *p, const gchar *text) { add_status(&p->errors, text); }

// Returns a plugin with one reference owned by the caller, not yet in the registry and with no
// features. Every string is copied, so the description may be a temporary one, and fields left
// NULL stay NULL.
static MrwPlugin *plugin_new_from_desc(const MrwPluginDesc *desc, const gchar *filename) {
  auto *p = MRW_PLUGIN(g_object_ref_sink(g_object_new(MRW_TYPE_PLUGIN, "name", desc->name, nullptr)));
  p->description = g_strdup(desc->description);
  p->filename = g_strdup(filename);
  p->version = g_strdup(desc->version);
  p->license = g_strdup(desc->license);
  p->source = g_strdup(desc->source);
  p->package = g_strdup(desc->package);
  p->origin = g_strdup(desc->origin);
  p->release = g_strdup(desc->release_datetime);
  return p;
}

/* ---- the registry ---- */

struct _MrwRegistry {
  MrwObject parent_instance;
  GList *plugins; /* owned, in load order */
};

G_DEFINE_TYPE(MrwRegistry, mrw_registry, MRW_TYPE_OBJECT)

static void mrw_registry_finalize(GObject *obj) {
  g_list_free_full(MRW_REGISTRY(obj)->plugins, g_object_unref);
  G_OBJECT_CLASS(mrw_registry_parent_class)->finalize(obj);
}

static void mrw_registry_class_init(MrwRegistryClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_registry_finalize;
}
static void mrw_registry_init(MrwRegistry *) {}

static MrwRegistry *the_registry = nullptr;

// Creates the registry on first use and returns it without adding a reference. A call after
// mrw_registry_shutdown would start a new, empty one.
MrwRegistry *mrw_registry_get(void) {
  if (the_registry == nullptr)
    the_registry = MRW_REGISTRY(g_object_ref_sink(g_object_new(MRW_TYPE_REGISTRY, "name", "registry0", nullptr)));
  return the_registry;
}

// Lends the plugin, unlike mrw_registry_find_plugin, which returns a reference. Load functions use
// it to keep names unique.
static MrwPlugin *registry_plugin_by_name(const gchar *name) {
  for (GList *l = mrw_registry_get()->plugins; l; l = l->next)
    if (!g_strcmp0(mrw_plugin_get_name(MRW_PLUGIN(l->data)), name))
      return MRW_PLUGIN(l->data);
  return nullptr;
}

// Compares paths as text, so the name must be in the canonical form in which it was stored. Static
// plugins have a NULL filename and so never match a real path.
static MrwPlugin *registry_plugin_by_file(const gchar *filename) {
  for (GList *l = mrw_registry_get()->plugins; l; l = l->next)
    if (!g_strcmp0(mrw_plugin_get_filename(MRW_PLUGIN(l->data)), filename))
      return MRW_PLUGIN(l->data);
  return nullptr;
}

// The plugin's init function registers its features on p while p is still outside the registry, so
// lookups see none of them until it has succeeded. A description without an init function counts
// as a failure. The error may be NULL, as it is for static plugins.
static gboolean plugin_init_from_desc(MrwPlugin *p, const MrwPluginDesc *desc, GError **error) {
  if (desc->plugin_init == nullptr || !desc->plugin_init(p)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "the plugin '%s' failed to initialise", desc->name);
    return FALSE;
  }
  return TRUE;
}

gboolean mrw_plugin_register_static(const MrwPluginDesc *desc) {
  if (registry_plugin_by_name(desc->name) != nullptr)
    return FALSE;
  MrwPlugin *p = plugin_new_from_desc(desc, nullptr);
  if (!plugin_init_from_desc(p, desc, nullptr)) {
    // This also frees whatever features were registered before the init function gave up.
    g_object_unref(p);
    return FALSE;
  }
  MrwRegistry *r = mrw_registry_get();
  // The reference made by plugin_new_from_desc passes to the registry here, so there is no unref
  // on this path.
  r->plugins = g_list_append(r->plugins, p);
  return TRUE;
}

// A file that cannot be loaded stays in the registry as a blacklist entry named after it.
static void add_blacklist_entry(const gchar *filename) {
  g_autofree gchar *base = g_path_get_basename(filename);
  // Only the name is filled in, so version, licence and the rest are NULL;
  // mrw_plugin_feature_check_version and other readers have to allow for that.
  MrwPluginDesc desc = {};
  desc.name = base;
  // Storing the full path as well lets registry_plugin_by_file recognise the file next time.
  MrwPlugin *p = plugin_new_from_desc(&desc, filename);
  p->blacklisted = TRUE;
  MrwRegistry *r = mrw_registry_get();
  r->plugins = g_list_append(r->plugins, p);
}

static MrwPlugin *load_plugin_file(const gchar *filename, GError **error) {
  // A file already in the registry is not opened twice: a loaded one gives another reference to
  // the same plugin, a blacklisted one gives an error.
  if (MrwPlugin *known = registry_plugin_by_file(filename)) {
    if (known->blacklisted) {
      g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "'%s' is blacklisted", filename);
      return nullptr;
    }
    return MRW_PLUGIN(g_object_ref(known));
  }
  if (!g_file_test(filename, G_FILE_TEST_IS_REGULAR)) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_NOENT, "Problem accessing file %s: not a regular file", filename);
    return nullptr;
  }
  // Local binding keeps the module's symbols out of the global namespace, which matters as every
  // plugin exports the same mrw_plugin_desc. Without the lazy flag, unresolved functions make the
  // open fail here and not in the middle of a later call.
  GModule *module = g_module_open(filename, G_MODULE_BIND_LOCAL);
  if (module == nullptr) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Opening module failed: %s", g_module_error());
    return nullptr;
  }
  gpointer symbol = nullptr;
  if (!g_module_symbol(module, "mrw_plugin_desc", &symbol) || symbol == nullptr) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "File \"%s\" is not a Morwen plugin", filename);
    g_module_close(module);
    return nullptr;
  }
  auto *desc = static_cast<const MrwPluginDesc *>(symbol);
  // Only the major number has to match, so a plugin built for 1.20 is accepted by 1.29.
  if (desc->major_version != MRW_VERSION_MAJOR || desc->name == nullptr) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "File \"%s\" was built for another framework version",
                filename);
    g_module_close(module);
    return nullptr;
  }
  if (registry_plugin_by_name(desc->name) != nullptr) {
    // The message is formatted before the module is closed because desc->name lies in the module's
    // memory.
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_EXIST, "a plugin named '%s' is already loaded", desc->name);
    g_module_close(module);
    return nullptr;
  }
  // Must come before the init function, which may register types whose code lives in the module;
  // unloading it afterwards would leave them pointing at nothing. From here on a failure frees the
  // plugin but leaves the module open.
  g_module_make_resident(module);
  MrwPlugin *p = plugin_new_from_desc(desc, filename);
  p->module = module;
  if (!plugin_init_from_desc(p, desc, error)) {
    g_object_unref(p);
    return nullptr;
  }
  MrwRegistry *r = mrw_registry_get();
  r->plugins = g_list_append(r->plugins, p);
  // The registry keeps the first reference and the caller gets a second one.
  return MRW_PLUGIN(g_object_ref(p));
}

MrwPlugin *mrw_plugin_load_file(const gchar *filename, GError **error) {
  // A bare name would make the dynamic loader search its library path instead of opening the
  // file that was named.
  g_autofree gchar *absolute = g_canonicalize_filename(filename, nullptr);
  // With no base given, relative names are taken from the current directory: "a/../p.so" in /x
  // becomes "/x/p.so". Symbolic links are not resolved, so a link and its target count as
  // different files. A failure here leaves no blacklist entry, so the call can be repeated.
  return load_plugin_file(absolute, error);
}

// Run before any path scan, this reserves the built-in names, as a plugin file with a taken name
// is refused. Running it again on the same registry adds nothing, for the same reason.
void mrw_registry_init_builtin(void) {
  mrw_plugin_register_static(&mrw_core_elements_desc);
  mrw_plugin_register_static(&mrw_type_finders_desc);
  mrw_plugin_register_static(&mrw_core_tracers_desc);
}

void mrw_registry_scan_path(const gchar *path_list) {
  if (path_list == nullptr || *path_list == '\0')
    return;
  g_auto(GStrv) dirs = g_strsplit(path_list, G_SEARCHPATH_SEPARATOR_S, -1);
  for (gchar **d = dirs; *d; ++d) {
    GDir *dir = g_dir_open(*d, 0, nullptr);
    if (dir == nullptr)
      continue;
    std::vector<std::string> names;
    while (const gchar *entry = g_dir_read_name(dir))
      if (g_str_has_suffix(entry, "." G_MODULE_SUFFIX))
        names.emplace_back(entry);
    g_dir_close(dir);
    // Directory order is unspecified. Sorting makes the load order repeatable, and with it the
    // choice of which file wins when two carry the same plugin name; the loser is blacklisted
    // under its file name.
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
      g_autofree gchar *relative = g_build_filename(*d, name.c_str(), nullptr);
      g_autofree gchar *path = g_canonicalize_filename(relative, nullptr);
      // Skips files that were loaded or blacklisted before, for instance when a directory is
      // listed twice. That leaves only new failures to be blacklisted below.
      if (registry_plugin_by_file(path) != nullptr)
        continue;
      g_autoptr(GError) error = nullptr;
      // This reference ends with each round; the registry's own keeps the plugin alive. Every
      // failing path in load_plugin_file sets the error, which the warning below relies on.
      g_autoptr(MrwPlugin) p = load_plugin_file(path, &error);
      if (p == nullptr) {
        MRW_LOG_AT(MRW_LEVEL_WARNING, nullptr, "blacklisting %s: %s", path, error->message);
        add_blacklist_entry(path);
      }
    }
  }
}

// Drops the registry's reference and resets the pointer. When that was the last one, the plugins
// and then their features lose theirs, while modules stay loaded.
void mrw_registry_shutdown(void) { g_clear_object(&the_registry); }

GList *mrw_registry_get_plugin_list(MrwRegistry *r) {
  // Copies the list and references each plugin, blacklist entries included; mrw_plugin_list_free
  // undoes both. The double cast is there because g_object_ref takes one argument where GCopyFunc
  // is passed two.
  return g_list_copy_deep(r->plugins, reinterpret_cast<GCopyFunc>(reinterpret_cast<void *>(g_object_ref)), nullptr);
}

// A NULL name selects the features of all plugins. Each one is returned with a reference.
GList *mrw_registry_get_feature_list_by_plugin(MrwRegistry *r, const gchar *plugin_name) {
  GList *out = nullptr;
  for (GList *l = r->plugins; l; l = l->next) {
    MrwPlugin *p = MRW_PLUGIN(l->data);
    if (plugin_name != nullptr && g_strcmp0(mrw_plugin_get_name(p), plugin_name))
      continue;
    for (GList *f = p->features; f; f = f->next)
      out = g_list_prepend(out, g_object_ref(f->data));
  }
  // Prepending and reversing once gives load order, then registration order, without walking to
  // the tail for each item.
  return g_list_reverse(out);
}

// Types derived from the one given match too, so MRW_TYPE_PLUGIN_FEATURE lists everything.
GList *mrw_registry_get_feature_list(MrwRegistry *r, GType type) {
  GList *out = nullptr;
  for (GList *l = r->plugins; l; l = l->next)
    for (GList *f = MRW_PLUGIN(l->data)->features; f; f = f->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(f->data, type))
        out = g_list_prepend(out, g_object_ref(f->data));
  return g_list_reverse(out);
}

// The first match in load order wins, so a feature of an earlier plugin hides one of the same name
// and kind in a later plugin. The caller owns the reference returned.
MrwPluginFeature *mrw_registry_find_feature(MrwRegistry *r, const gchar *name, GType type) {
  for (GList *l = r->plugins; l; l = l->next)
    for (GList *f = MRW_PLUGIN(l->data)->features; f; f = f->next)
      if (G_TYPE_CHECK_INSTANCE_TYPE(f->data, type) &&
          !g_strcmp0(mrw_plugin_feature_get_name(MRW_PLUGIN_FEATURE(f->data)), name))
        return MRW_PLUGIN_FEATURE(g_object_ref(f->data));
  return nullptr;
}

// Searches every kind of feature at once; if an element factory and a type finder share a name,
// whichever was registered first in load order is returned.
MrwPluginFeature *mrw_registry_lookup_feature(MrwRegistry *r, const gchar *name) {
  return mrw_registry_find_feature(r, name, MRW_TYPE_PLUGIN_FEATURE);
}

MrwPlugin *mrw_registry_find_plugin(MrwRegistry *r, const gchar *name) {
  for (GList *l = r->plugins; l; l = l->next)
    if (!g_strcmp0(mrw_plugin_get_name(MRW_PLUGIN(l->data)), name))
      return MRW_PLUGIN(g_object_ref(l->data));
  return nullptr;
}

void mrw_plugin_list_free(GList *list) { g_list_free_full(list, g_object_unref); }
void mrw_plugin_feature_list_free(GList *list) { g_list_free_full(list, g_object_unref); }

/* ---- device providers ---- */

G_DEFINE_TYPE(MrwDeviceProvider, mrw_device_provider, MRW_TYPE_OBJECT)
static void mrw_device_provider_class_init(MrwDeviceProviderClass *) {}
static void mrw_device_provider_init(MrwDeviceProvider *) {}

static GQuark device_provider_metadata_quark() { return g_quark_from_static_string("mrw-device-provider-metadata"); }

void mrw_device_provider_class_set_metadata(MrwDeviceProviderClass *klass, const gchar *long_name,
                                            const gchar *classification, const gchar *description,
                                            const gchar *author) {
  // Kept on the type, so that each subclass has its own.
  GHashTable *table = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  // The keys are literals and the table was made without a key destructor, so they must not be
  // allocated; the values are copies that it frees.
  g_hash_table_insert(table, const_cast<gchar *>("long-name"), g_strdup(long_name));
  g_hash_table_insert(table, const_cast<gchar *>("klass"), g_strdup(classification));
  g_hash_table_insert(table, const_cast<gchar *>("description"), g_strdup(description));
  g_hash_table_insert(table, const_cast<gchar *>("author"), g_strdup(author));
  GType type = G_TYPE_FROM_CLASS(klass);
  // Setting type data again does not free the earlier value, so a table from a previous call is
  // released by hand.
  if (auto *old = static_cast<GHashTable *>(g_type_get_qdata(type, device_provider_metadata_quark())))
    g_hash_table_unref(old);
  g_type_set_qdata(type, device_provider_metadata_quark(), table);
}

struct _MrwDeviceProviderFactory {
  MrwPluginFeature parent_instance;
  GType type;
};

G_DEFINE_TYPE(MrwDeviceProviderFactory, mrw_device_provider_factory, MRW_TYPE_PLUGIN_FEATURE)
static void mrw_device_provider_factory_class_init(MrwDeviceProviderFactoryClass *) {}
static void mrw_device_provider_factory_init(MrwDeviceProviderFactory *) {}

gboolean mrw_device_provider_register(MrwPlugin *plugin, const gchar *name, guint rank, GType type) {
  g_return_val_if_fail(g_type_is_a(type, MRW_TYPE_DEVICE_PROVIDER), FALSE);
  g_type_class_unref(g_type_class_ref(type)); // runs class_init, which sets the metadata
  auto *f = MRW_DEVICE_PROVIDER_FACTORY(g_object_new(MRW_TYPE_DEVICE_PROVIDER_FACTORY, nullptr));
  feature_setup(MRW_PLUGIN_FEATURE(f), plugin, name, rank);
  f->type = type;
  mrw_plugin_add_feature(plugin, MRW_PLUGIN_FEATURE(f));
  return TRUE;
}

// Reads the table from the type at each call, where element factories keep a copy, so metadata set
// after registration is seen. Type data is not inherited: a provider that sets none gives NULL
// even if its parent class has some. The string is only lent.
const gchar *mrw_device_provider_factory_get_metadata(MrwDeviceProviderFactory *f, const gchar *key) {
  auto *table = static_cast<GHashTable *>(g_type_get_qdata(f->type, device_provider_metadata_quark()));
  return table ? static_cast<const gchar *>(g_hash_table_lookup(table, key)) : nullptr;
}

GType mrw_device_provider_factory_get_device_provider_type(MrwDeviceProviderFactory *f) { return f->type; }
