// A plugin for the launcher's tests: "msgpost" posts the bus messages named by its "script"
// property (comma-separated) when it goes to PAUSED, as elements of a real framework would.
#include <mrw/mrw.h>

#include <gmodule.h>

#include <cstring>

#define TEST_TYPE_MSG_POST (test_msg_post_get_type())
G_DECLARE_FINAL_TYPE(TestMsgPost, test_msg_post, TEST, MSG_POST, MrwElement)
struct _TestMsgPost {
  MrwElement parent_instance;
  gchar *script;
};
G_DEFINE_TYPE(TestMsgPost, test_msg_post, MRW_TYPE_ELEMENT)

static void post(MrwElement *e, const char *what) {
  MrwObject *self = MRW_OBJECT(e);
  g_autoptr(GError) err = g_error_new_literal(MRW_CORE_ERROR, MRW_CORE_ERROR_FAILED, "sample problem");
  if (!strcmp(what, "warning")) {
    mrw_element_post_message(e, mrw_message_new_warning(self, err, "warning details"));
  } else if (!strcmp(what, "info")) {
    mrw_element_post_message(e, mrw_message_new_info(self, err, "info details"));
  } else if (!strcmp(what, "tag")) {
    mrw_element_post_message(e, mrw_message_new_tag(self, mrw_structure_new("taglist", "title", G_TYPE_STRING,
                                                                             "A title", "track-number", G_TYPE_UINT,
                                                                             3u, nullptr)));
  } else if (!strcmp(what, "missing")) {
    mrw_element_post_message(e, mrw_message_new_element(self, mrw_structure_new("missing-plugin", "name",
                                                                                 G_TYPE_STRING, "Sample decoder",
                                                                                 nullptr)));
  } else if (!strcmp(what, "missing-unnamed")) {
    mrw_element_post_message(e, mrw_message_new_element(self, mrw_structure_new_empty("missing-plugin")));
  } else if (!strcmp(what, "buffering")) {
    mrw_element_post_message(e, mrw_message_new_buffering(self, 50));
    mrw_element_post_message(e, mrw_message_new_buffering(self, 100));
  } else if (!strcmp(what, "progress")) {
    mrw_element_post_message(e, mrw_message_new_progress(self, MRW_PROGRESS_TYPE_START, "open", "Opening"));
    mrw_element_post_message(e, mrw_message_new_progress(self, MRW_PROGRESS_TYPE_COMPLETE, "open", "Opened"));
  } else if (!strcmp(what, "request-playing")) {
    mrw_element_post_message(e, mrw_message_new_request_state(self, MRW_STATE_PLAYING));
  }
}

static MrwStateChangeReturn test_msg_post_change_state(MrwElement *e, MrwStateChange transition) {
  TestMsgPost *self = TEST_MSG_POST(e);
  if (transition == MRW_STATE_CHANGE_READY_TO_PAUSED && self->script != nullptr) {
    g_auto(GStrv) parts = g_strsplit(self->script, ",", -1);
    for (gchar **p = parts; *p; ++p)
      post(e, *p);
  }
  return MRW_ELEMENT_CLASS(test_msg_post_parent_class)->change_state(e, transition);
}

static void test_msg_post_set_property(GObject *obj, guint, const GValue *value, GParamSpec *) {
  g_free(TEST_MSG_POST(obj)->script);
  TEST_MSG_POST(obj)->script = g_value_dup_string(value);
}

static void test_msg_post_get_property(GObject *obj, guint, GValue *value, GParamSpec *) {
  g_value_set_string(value, TEST_MSG_POST(obj)->script);
}

static void test_msg_post_finalize(GObject *obj) {
  g_free(TEST_MSG_POST(obj)->script);
  G_OBJECT_CLASS(test_msg_post_parent_class)->finalize(obj);
}

static void test_msg_post_class_init(TestMsgPostClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = test_msg_post_set_property;
  oc->get_property = test_msg_post_get_property;
  oc->finalize = test_msg_post_finalize;
  g_object_class_install_property(oc, 1, g_param_spec_string("script", "Script", "Messages to post", nullptr,
                                                             G_PARAM_READWRITE));
  MRW_ELEMENT_CLASS(klass)->change_state = test_msg_post_change_state;
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Message poster", "Testing", "Posts bus messages",
                                 "The Morwen developers");
}

static void test_msg_post_init(TestMsgPost *) {}

static gboolean plugin_init(MrwPlugin *plugin) {
  return mrw_element_register(plugin, "msgpost", MRW_RANK_NONE, TEST_TYPE_MSG_POST);
}

extern "C" G_MODULE_EXPORT const MrwPluginDesc mrw_plugin_desc;
const MrwPluginDesc mrw_plugin_desc = {
    1, 29, "launchtest", "Elements for the launcher's tests", plugin_init, "1.29.2", "LGPL", "morwen-tests",
    "Morwen tests", "https://morwen.example/", nullptr, {}};
