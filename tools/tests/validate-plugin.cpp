// A plugin for the validation launcher's tests: "playbin", a pipeline with the URI properties
// that the set-subtitle action works on ("current-uri" follows "uri"; "suburi" is only kept).
#include "test-plugin.h"

#include <mrw/mrw.h>

#include <gmodule.h>

// Provides a pipeline type that stores two strings and plays nothing by itself. Writes to "uri"
// and "suburi" replace owned copies, and "current-uri" has no storage: it is read from the same
// field as "uri", so a new URI shows there at once. No state change is involved.
#define TEST_TYPE_PLAYBIN (test_playbin_get_type())
G_DECLARE_FINAL_TYPE(TestPlaybin, test_playbin, TEST, PLAYBIN, MrwPipeline)
struct _TestPlaybin {
  MrwPipeline parent_instance;
  // Both strings are owned, and null until set.
  gchar *uri;
  gchar *suburi;
};
G_DEFINE_TYPE(TestPlaybin, test_playbin, MRW_TYPE_PIPELINE)

enum { PROP_0, PROP_URI, PROP_CURRENT_URI, PROP_SUBURI };

static void test_playbin_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  TestPlaybin *self = TEST_PLAYBIN(obj);
  if (id == PROP_URI) {
    // The old copy is freed before it is replaced; g_free() accepts null, so the first write needs
    // no special case.
    g_free(self->uri);
    self->uri = g_value_dup_string(value);
  } else if (id == PROP_SUBURI) {
    g_free(self->suburi);
    self->suburi = g_value_dup_string(value);
  } else {
    // "current-uri" is installed as read-only, so GObject turns writes to it away before they get
    // here.
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void test_playbin_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  TestPlaybin *self = TEST_PLAYBIN(obj);
  // The value receives its own copy, so a later write cannot change what a reader holds.
  if (id == PROP_URI || id == PROP_CURRENT_URI)
    g_value_set_string(value, self->uri);
  else if (id == PROP_SUBURI)
    g_value_set_string(value, self->suburi);
  else
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
}

static void test_playbin_finalize(GObject *obj) {
  g_free(TEST_PLAYBIN(obj)->uri);
  g_free(TEST_PLAYBIN(obj)->suburi);
  // Chaining up comes last, after this type's own strings are gone.
  G_OBJECT_CLASS(test_playbin_parent_class)->finalize(obj);
}

static void test_playbin_class_init(TestPlaybinClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = test_playbin_set_property;
  oc->get_property = test_playbin_get_property;
  oc->finalize = test_playbin_finalize;
  // G_PARAM_STATIC_STRINGS spares GObject copying the names, which is allowed because they are
  // literals.
  auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(oc, PROP_URI, g_param_spec_string("uri", "URI", "What to play", nullptr, rw));
  g_object_class_install_property(
      oc, PROP_CURRENT_URI,
      g_param_spec_string("current-uri", "Current URI", "What plays", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(oc, PROP_SUBURI,
                                  g_param_spec_string("suburi", "Subtitle URI", "The subtitles", nullptr, rw));
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Test player", "Generic/Bin/Player",
                                 "A pipeline with URI properties", "The Morwen developers");
}

static void test_playbin_init(TestPlaybin *) {}

static gboolean plugin_init(MrwPlugin *plugin) {
  return mrw_element_register(plugin, "playbin", MRW_RANK_NONE, TEST_TYPE_PLAYBIN);
}

// Declared first so that the const descriptor gets external linkage and an unmangled name.
extern "C" G_MODULE_EXPORT const MrwPluginDesc mrw_plugin_desc;
const MrwPluginDesc mrw_plugin_desc =
    test_plugin_desc("validatetest", "Elements for the validation launcher's tests", plugin_init);
