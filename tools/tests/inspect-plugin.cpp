// A plugin for the inspector's tests: an element with presets and fraction and array
// properties, one whose preset list is empty, and a device provider.
#include "test-plugin.h"

#include <mrw/mrw.h>

#include <gmodule.h>

#include <cstring>
#include <initializer_list>

/* ---- presetter: properties of the rarer value types, and two presets ---- */

#define TEST_TYPE_PRESETTER (test_presetter_get_type())
G_DECLARE_FINAL_TYPE(TestPresetter, test_presetter, TEST, PRESETTER, MrwElement)
struct _TestPresetter {
  // GObject requires the parent instance to be the first member, because a pointer to the element
  // is also used as a pointer to its parent type.
  MrwElement parent_instance;
  // The three properties are stored as ready-made GValues, so one copy routine serves them despite
  // their different types. Each is initialised in test_presetter_init and unset in finalize.
  GValue framerate;
  GValue matrix;
  GValue plain;
};

// Declared ahead because the type definition below names it, while its body needs the two preset
// functions that come later.
static void test_presetter_preset_init(MrwPresetInterface *iface);
G_DEFINE_TYPE_WITH_CODE(TestPresetter, test_presetter, MRW_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(MRW_TYPE_PRESET, test_presetter_preset_init))

enum { PROP_0, PROP_FRAMERATE, PROP_MATRIX, PROP_PLAIN, PROP_GLIB_LIST };

// Maps a property id to the field that stores it, for the setter and the getter alike. It returns
// null for PROP_GLIB_LIST, which has no storage, and for unknown ids; the callers tell those two
// cases apart.
static GValue *presetter_value(TestPresetter *self, guint id) {
  switch (id) {
  case PROP_FRAMERATE:
    return &self->framerate;
  case PROP_MATRIX:
    return &self->matrix;
  case PROP_PLAIN:
    return &self->plain;
  default:
    return nullptr;
  }
}

// g_value_copy needs a destination that already has a compatible type, which the instance init
// guarantees. Writing "glib-list" is accepted and ignored without a warning.
static void test_presetter_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  if (GValue *own = presetter_value(TEST_PRESETTER(obj), id))
    g_value_copy(value, own);
  else if (id != PROP_GLIB_LIST)
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}

// For "glib-list" the value is left as it was handed in, so the property reads as unset and gives
// no warning.
static void test_presetter_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  if (GValue *own = presetter_value(TEST_PRESETTER(obj), id))
    g_value_copy(own, value);
  else if (id != PROP_GLIB_LIST)
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}

// The values may own array memory, so they are unset first. The parent's finalize comes last, as
// the instance must not be touched after it.
static void test_presetter_finalize(GObject *obj) {
  TestPresetter *self = TEST_PRESETTER(obj);
  g_value_unset(&self->framerate);
  g_value_unset(&self->matrix);
  g_value_unset(&self->plain);
  G_OBJECT_CLASS(test_presetter_parent_class)->finalize(obj);
}

static void test_presetter_class_init(TestPresetterClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  // The accessors must be in place before the properties are installed, because GObject refuses a
  // readable or writable property on a class that lacks them.
  oc->set_property = test_presetter_set_property;
  oc->get_property = test_presetter_get_property;
  oc->finalize = test_presetter_finalize;
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  // The fraction runs from 0/1 to 120/1 with a default of 30/1. The instance init stores 25/2, so
  // the current value and the default can be told apart.
  g_object_class_install_property(
      oc, PROP_FRAMERATE,
      mrw_param_spec_fraction("framerate", "Frame rate", "Frames per second", 0, 1, 120, 1, 30, 1, rw));
  g_object_class_install_property(
      oc, PROP_MATRIX,
      mrw_param_spec_array("matrix", "Matrix", "Coefficients",
                           g_param_spec_int("coefficient", "Coefficient", "One coefficient", -9, 9, 0, rw), rw));
  // Without an element spec the array places no limit on the type of its elements, in contrast to
  // "matrix", whose elements are integers from -9 to 9.
  g_object_class_install_property(oc, PROP_PLAIN, mrw_param_spec_array("plain", "Plain", "Anything", nullptr, rw));
  // GLib's own value array is deprecated, so the warning is switched off for this one property and
  // switched on again right after it.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_object_class_install_property(oc, PROP_GLIB_LIST,
                                  g_param_spec_value_array("glib-list", "GLib list", "Names",
                                                           g_param_spec_string("name", "Name", "One name", nullptr, rw),
                                                           rw));
  G_GNUC_END_IGNORE_DEPRECATIONS
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Presetter", "Testing", "Has presets",
                                 "The Morwen developers");
}

// Gives the three stored values their types before a property can be read or written. The matrix
// starts as 1, -2, both inside the range its spec allows.
static void test_presetter_init(TestPresetter *self) {
  g_value_init(&self->framerate, MRW_TYPE_FRACTION);
  mrw_value_set_fraction(&self->framerate, 25, 2);
  g_value_init(&self->matrix, MRW_TYPE_VALUE_ARRAY);
  for (gint n : {1, -2}) {
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_INT);
    g_value_set_int(&v, n);
    mrw_value_array_append_value(&self->matrix, &v);
  }
  // Typed but left empty: the type is still needed for copying the value and for unsetting it in
  // finalize.
  g_value_init(&self->plain, MRW_TYPE_VALUE_ARRAY);
}

static gchar **presetter_names(MrwPreset *) {
  const gchar *names[] = {"Fast", "Careful", nullptr};
  // Copies the array and its strings, so the caller can free the result with g_strfreev. The null
  // at the end of names tells g_strdupv where to stop.
  return g_strdupv(const_cast<gchar **>(names));
}

static gboolean presetter_meta(MrwPreset *, const gchar *name, const gchar *tag, gchar **value) {
  // One pair has an answer: the "comment" of "Fast". "Careful" has no comment, and on FALSE *value
  // stays unwritten. On success the caller owns the copied string.
  if (strcmp(name, "Fast") != 0 || strcmp(tag, "comment") != 0)
    return FALSE;
  *value = g_strdup("Quick and rough");
  return TRUE;
}

static void test_presetter_preset_init(MrwPresetInterface *iface) {
  iface->get_preset_names = presetter_names;
  iface->get_meta = presetter_meta;
}

/* ---- presetless: the interface, but no presets ---- */

#define TEST_TYPE_PRESETLESS (test_presetless_get_type())
G_DECLARE_FINAL_TYPE(TestPresetless, test_presetless, TEST, PRESETLESS, MrwElement)
struct _TestPresetless {
  MrwElement parent_instance;
};
// Deliberately empty: the interface is implemented, but its functions stay as the interface itself
// sets them.
static void test_presetless_preset_init(MrwPresetInterface *) {}
G_DEFINE_TYPE_WITH_CODE(TestPresetless, test_presetless, MRW_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(MRW_TYPE_PRESET, test_presetless_preset_init))
static void test_presetless_class_init(TestPresetlessClass *klass) {
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Presetless", "Testing", "Has no presets",
                                 "The Morwen developers");
}
static void test_presetless_init(TestPresetless *) {}

/* ---- a device provider ---- */

#define TEST_TYPE_DEVICE_PROVIDER (test_device_provider_get_type())
G_DECLARE_FINAL_TYPE(TestDeviceProvider, test_device_provider, TEST, DEVICE_PROVIDER, MrwDeviceProvider)
struct _TestDeviceProvider {
  MrwDeviceProvider parent_instance;
};
G_DEFINE_TYPE(TestDeviceProvider, test_device_provider, MRW_TYPE_DEVICE_PROVIDER)
static void test_device_provider_class_init(TestDeviceProviderClass *klass) {
  mrw_device_provider_class_set_metadata(MRW_DEVICE_PROVIDER_CLASS(klass), "Sample Device Provider", "Source/Test",
                                         "Lists sample devices", "The Morwen developers");
}
// Nothing to set up, but G_DEFINE_TYPE refers to this function, so it has to exist.
static void test_device_provider_init(TestDeviceProvider *) {}

static gboolean plugin_init(MrwPlugin *plugin) {
  // The registrations run in this order and stop at the first failure, whose FALSE becomes the
  // result of the plugin's initialisation.
  return mrw_element_register(plugin, "presetter", MRW_RANK_NONE, TEST_TYPE_PRESETTER) &&
         mrw_element_register(plugin, "presetless", MRW_RANK_NONE, TEST_TYPE_PRESETLESS) &&
         mrw_device_provider_register(plugin, "sampledeviceprovider", MRW_RANK_MARGINAL, TEST_TYPE_DEVICE_PROVIDER);
}

// In C++ a const object at file scope has internal linkage by default. This earlier declaration
// makes the descriptor visible outside the module under its plain C name, so it has to stay ahead
// of the definition.
extern "C" G_MODULE_EXPORT const MrwPluginDesc mrw_plugin_desc;
const MrwPluginDesc mrw_plugin_desc =
    test_plugin_desc("inspecttest", "Features for the inspector's tests", plugin_init);
