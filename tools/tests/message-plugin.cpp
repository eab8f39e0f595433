// A plugin for the launcher's tests: "msgpost" posts the bus messages named by its "script"
// property (comma-separated) when it goes to PAUSED, as elements of a real framework would.
// "provide-clock" makes it offer a clock, which "lose-clock" withdraws when it first plays.
#include "test-plugin.h"

#include <mrw/mrw.h>

#include <gmodule.h>

#include <cstring>
#include <initializer_list>

// Turns a comma-separated script into bus messages, so that a test can choose what the launcher
// hears. On the way from READY to PAUSED the state change splits the script and hands each word to
// post(), which builds the matching message or messages and posts them before the parent class
// makes the transition. Two words post nothing at once: one sets a clock, the other raises a flag
// that the step from PAUSED to PLAYING consumes. The helpers before post() build tag lists and
// tables of contents, passing ownership from one to the next.
#define TEST_TYPE_MSG_POST (test_msg_post_get_type())
G_DECLARE_FINAL_TYPE(TestMsgPost, test_msg_post, TEST, MSG_POST, MrwElement)
struct _TestMsgPost {
  MrwElement parent_instance;
  // Owned copy, null until the property is set.
  gchar *script;
  // Raised by the "lose-clock" word, lowered again when the clock is withdrawn.
  gboolean lose_clock;
};
G_DEFINE_TYPE(TestMsgPost, test_msg_post, MRW_TYPE_ELEMENT)

static MrwStructure *tags_of(const char *tag, std::initializer_list<GValue *> values) {
  // Consumes the values: they must come from value_of(), and the caller may not touch them
  // afterwards.
  MrwStructure *list = mrw_structure_new_empty("taglist");
  for (GValue *v : values) {
    mrw_tag_list_add_value(list, tag, v);
    // Unset releases the string or boxed content, g_free() only the GValue around it, so the order
    // matters.
    g_value_unset(v);
    g_free(v);
  }
  return list;
}

template <typename T> static GValue *value_of(GType type, T set, gpointer data) {
  // g_value_init() demands zero-filled memory, hence g_new0().
  auto *v = g_new0(GValue, 1);
  g_value_init(v, type);
  set(v, data);
  return v;
}

static GValue *string_value(const char *text) {
  // g_value_set_string() copies the text, so a literal may be passed; the const_cast only gets it
  // through the gpointer.
  return value_of(
      G_TYPE_STRING, [](GValue *v, gpointer d) { g_value_set_string(v, static_cast<const char *>(d)); },
      const_cast<char *>(text));
}

static GValue *int_value(gint n) {
  // The number itself travels in the pointer: 7 becomes the address 7, which is unpacked and never
  // dereferenced.
  return value_of(
      G_TYPE_INT, [](GValue *v, gpointer d) { g_value_set_int(v, GPOINTER_TO_INT(d)); }, GINT_TO_POINTER(n));
}

// Takes the boxed value.
static GValue *boxed_value(GType type, gpointer boxed) {
  // Taking instead of setting makes no copy, so the unset in tags_of() drops the caller's only
  // reference.
  return value_of(
      type, [](GValue *v, gpointer d) { g_value_take_boxed(v, d); }, boxed);
}

static MrwSample *sample_of(gsize size, const char *caps_text) {
  // Size 0 gives a null buffer, not an empty one. Otherwise the GBytes adopts the zeroed block and
  // frees it later.
  g_autoptr(GBytes) bytes = size ? g_bytes_new_take(g_malloc0(size), size) : nullptr;
  g_autoptr(MrwCaps) caps = caps_text ? mrw_caps_from_string(caps_text) : nullptr;
  return mrw_sample_new(bytes, caps);
}

static void post_tags(MrwElement *e, MrwStructure *list) {
  // Neither this function nor its callers release the list afterwards; it goes with the message.
  mrw_element_post_message(e, mrw_message_new_tag(MRW_OBJECT(e), list));
}

static MrwTocEntry *toc_entry(MrwTocEntryType type, const char *uid, gint64 start, gint64 stop, const char *title) {
  MrwTocEntry *entry = mrw_toc_entry_new(type, uid);
  mrw_toc_entry_set_start_stop_times(entry, start, stop);
  // Without a title the entry gets no tag list here, which lets post_toc() give the edition its
  // own.
  if (title != nullptr)
    mrw_toc_entry_set_tags(entry, mrw_structure_new("taglist", "title", G_TYPE_STRING, title, nullptr));
  return entry;
}

static void post_toc(MrwElement *e, bool deep) {
  g_autoptr(MrwToc) toc = mrw_toc_new();
  // Entry times count billionths of a second. The 64-bit type is needed: 3723 * second + 5 is
  // 3723000000005, or 1 h 2 min 3 s and 5 ns.
  const gint64 second = 1000000000;
  if (deep) {
    // Chapters inside chapters, 25 levels down.
    MrwTocEntry *top = toc_entry(MRW_TOC_ENTRY_TYPE_CHAPTER, "c0", -1, -1, nullptr);
    MrwTocEntry *parent = top;
    // With "c0" already made, the loop adds "c1" to "c24", 25 entries in all. Only the last has a
    // title, so finding "deep" proves that the whole chain was followed.
    for (int i = 1; i < 25; ++i) {
      g_autofree gchar *uid = g_strdup_printf("c%d", i);
      MrwTocEntry *child = toc_entry(MRW_TOC_ENTRY_TYPE_CHAPTER, uid, -1, -1, i == 24 ? "deep" : nullptr);
      mrw_toc_entry_append_sub_entry(parent, child);
      // The next child goes under the one just appended, so this relies on the append keeping that
      // same object.
      parent = child;
    }
    mrw_toc_append_entry(toc, top);
  } else {
    MrwTocEntry *edition = toc_entry(MRW_TOC_ENTRY_TYPE_EDITION, "e1", -1, -1, nullptr);
    mrw_toc_entry_set_tags(
        edition, mrw_structure_new("taglist", "title", G_TYPE_STRING, "Main", "track-count", G_TYPE_UINT, 2u, nullptr));
    // Multiplying before dividing keeps the half second: 3 * second / 2 is 1500000000, whereas 3 /
    // 2 would be cut to 1.
    mrw_toc_entry_append_sub_entry(edition, toc_entry(MRW_TOC_ENTRY_TYPE_CHAPTER, "c1", 0, 3 * second / 2, "Opening"));
    mrw_toc_entry_append_sub_entry(edition,
                                   toc_entry(MRW_TOC_ENTRY_TYPE_CHAPTER, "c2", 3723 * second + 5, -1, "Later"));
    mrw_toc_append_entry(toc, edition);
  }
  mrw_element_post_message(e, mrw_message_new_toc(MRW_OBJECT(e), toc, FALSE));
}

// Words are compared exactly, so an unknown word, an empty one or one with a space around it
// ("info, tag" gives " tag") matches no branch and posts nothing.
static void post(MrwElement *e, const char *what) {
  MrwObject *self = MRW_OBJECT(e);
  // Made for every word though only three branches use it; it is released on return.
  g_autoptr(GError) err = g_error_new_literal(MRW_CORE_ERROR, MRW_CORE_ERROR_FAILED, "sample problem");
  if (!strcmp(what, "warning")) {
    mrw_element_post_message(e, mrw_message_new_warning(self, err, "warning details"));
  } else if (!strcmp(what, "info")) {
    mrw_element_post_message(e, mrw_message_new_info(self, err, "info details"));
  } else if (!strcmp(what, "tag")) {
    mrw_element_post_message(e,
                             mrw_message_new_tag(self, mrw_structure_new("taglist", "title", G_TYPE_STRING, "A title",
                                                                         "track-number", G_TYPE_UINT, 3u, nullptr)));
  } else if (!strcmp(what, "missing")) {
    mrw_element_post_message(e, mrw_message_new_element(self, mrw_structure_new("missing-plugin", "name", G_TYPE_STRING,
                                                                                "Sample decoder", nullptr)));
  } else if (!strcmp(what, "missing-unnamed")) {
    mrw_element_post_message(e, mrw_message_new_element(self, mrw_structure_new_empty("missing-plugin")));
  } else if (!strcmp(what, "buffering")) {
    // One word, two messages: half full, then full.
    mrw_element_post_message(e, mrw_message_new_buffering(self, 50));
    mrw_element_post_message(e, mrw_message_new_buffering(self, 100));
  } else if (!strcmp(what, "progress")) {
    // Both messages carry the code "open", which ties the end to its start.
    mrw_element_post_message(e, mrw_message_new_progress(self, MRW_PROGRESS_TYPE_START, "open", "Opening"));
    mrw_element_post_message(e, mrw_message_new_progress(self, MRW_PROGRESS_TYPE_COMPLETE, "open", "Opened"));
  } else if (!strcmp(what, "request-playing")) {
    mrw_element_post_message(e, mrw_message_new_request_state(self, MRW_STATE_PLAYING));
  } else if (!strcmp(what, "error-details")) {
    // The cast on 42 is needed: the variadic call reads a G_TYPE_UINT64 as eight bytes, and a
    // plain int would not supply them.
    mrw_element_post_message(
        e, mrw_message_new_error_with_details(self, err, "error details",
                                              mrw_structure_new("details", "offset", G_TYPE_UINT64, (guint64)42, "file",
                                                                G_TYPE_STRING, "in.bin", nullptr)));
  } else if (!strcmp(what, "latency")) {
    mrw_element_post_message(e, mrw_message_new_latency(self));
  } else if (!strcmp(what, "context")) {
    MrwContext *context = mrw_context_new("sample.display", TRUE);
    // The structure is filled in before the context goes into a message.
    MrwStructure *s = mrw_context_writable_structure(context);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_TYPE_STRING);
    g_value_set_string(&v, "one");
    mrw_structure_set_value(s, "display", &v);
    g_value_unset(&v);
    mrw_element_post_message(e, mrw_message_new_have_context(self, context));
  } else if (!strcmp(what, "toc") || !strcmp(what, "deep-toc")) {
    // The second comparison yields the flag: true for "deep-toc", false for "toc".
    post_toc(e, !strcmp(what, "deep-toc"));
  } else if (!strcmp(what, "tag-sample")) {
    // Three shapes of sample: data with caps, data without caps, and neither.
    MrwStructure *list = tags_of("image", {boxed_value(MRW_TYPE_SAMPLE, sample_of(3, "image/png, width=(int)1")),
                                           boxed_value(MRW_TYPE_SAMPLE, sample_of(5, nullptr)),
                                           boxed_value(MRW_TYPE_SAMPLE, sample_of(0, nullptr))});
    post_tags(e, list);
  } else if (!strcmp(what, "tag-datetime")) {
    // The values differ in their first argument (0, 5.5 and -3), one has a fractional second, and
    // the last is a bare date.
    MrwStructure *list =
        tags_of("datetime", {boxed_value(MRW_TYPE_DATE_TIME, mrw_date_time_new(0.0f, 2024, 5, 17, 8, 9, 10.5)),
                             boxed_value(MRW_TYPE_DATE_TIME, mrw_date_time_new(5.5f, 1999, 12, 31, 23, 59, 59)),
                             boxed_value(MRW_TYPE_DATE_TIME, mrw_date_time_new(-3.0f, 2001, 1, 2, 3, 4, 5)),
                             boxed_value(MRW_TYPE_DATE_TIME, mrw_date_time_new_ymd(1987, 6, 5))});
    post_tags(e, list);
  } else if (!strcmp(what, "tag-multi")) {
    post_tags(e, tags_of("artist", {string_value("One"), string_value("Two"), string_value("Three")}));
  } else if (!strcmp(what, "tag-broken")) {
    // Lists whose later values are not of the tag's type.
    post_tags(e, tags_of("title", {string_value("fine"), int_value(7), string_value("also fine")}));
    // A second message from the same word: here a string follows a sample, as a number follows a
    // string above.
    post_tags(e, tags_of("image", {boxed_value(MRW_TYPE_SAMPLE, sample_of(2, nullptr)), string_value("not one")}));
  } else if (!strcmp(what, "provide-clock")) {
    g_autoptr(MrwClock) clock = mrw_clock_new("TestClock");
    mrw_element_set_provided_clock(e, clock);
  } else if (!strcmp(what, "lose-clock")) {
    // Only noted here; the clock goes at the step to PLAYING, so the words "provide-clock" and
    // "lose-clock" may come in either order.
    TEST_MSG_POST(e)->lose_clock = TRUE;
  }
}

static MrwStateChangeReturn test_msg_post_change_state(MrwElement *e, MrwStateChange transition) {
  TestMsgPost *self = TEST_MSG_POST(e);
  // A null script must be skipped, as g_strsplit() would return null and the loop would read
  // through it. An empty script splits into no parts.
  if (transition == MRW_STATE_CHANGE_READY_TO_PAUSED && self->script != nullptr) {
    g_auto(GStrv) parts = g_strsplit(self->script, ",", -1);
    for (gchar **p = parts; *p; ++p)
      post(e, *p);
  }
  if (transition == MRW_STATE_CHANGE_PAUSED_TO_PLAYING && self->lose_clock) {
    // Lowered first, so pausing and playing again reports no second loss unless the script has run
    // again.
    self->lose_clock = FALSE;
    // The clock is fetched before the element gives it up, because the message below has to name
    // it.
    g_autoptr(MrwClock) clock = mrw_element_provide_clock(e);
    mrw_element_set_provided_clock(e, nullptr);
    mrw_element_post_message(e, mrw_message_new_clock_lost(MRW_OBJECT(e), clock));
  }
  return MRW_ELEMENT_CLASS(test_msg_post_parent_class)->change_state(e, transition);
}

static void test_msg_post_set_property(GObject *obj, guint, const GValue *value, GParamSpec *) {
  g_free(TEST_MSG_POST(obj)->script);
  // A null value gives a null copy, which clears the script.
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
  // The accessors come before the property, since GObject checks for them when a readable or
  // writable one is installed.
  oc->set_property = test_msg_post_set_property;
  oc->get_property = test_msg_post_get_property;
  oc->finalize = test_msg_post_finalize;
  g_object_class_install_property(
      oc, 1, g_param_spec_string("script", "Script", "Messages to post", nullptr, G_PARAM_READWRITE));
  MRW_ELEMENT_CLASS(klass)->change_state = test_msg_post_change_state;
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Message poster", "Testing", "Posts bus messages",
                                 "The Morwen developers");
}

// GObject zero-fills instances, so the script starts null and the flag FALSE.
static void test_msg_post_init(TestMsgPost *) {}

static gboolean plugin_init(MrwPlugin *plugin) {
  return mrw_element_register(plugin, "msgpost", MRW_RANK_NONE, TEST_TYPE_MSG_POST);
}

// A namespace-scope const has internal linkage in C++; this earlier extern "C" declaration gives
// the descriptor an exported, unmangled name.
extern "C" G_MODULE_EXPORT const MrwPluginDesc mrw_plugin_desc;
const MrwPluginDesc mrw_plugin_desc = test_plugin_desc("launchtest", "Elements for the launcher's tests", plugin_init);
