/* Monitors: one per element of a monitored pipeline, kept with it as "validate-monitor". The
 * pipeline's monitor watches the bus, reports error and warning messages, checks the media
 * against a media-info file and runs the scenarios. */
#include "private.h"

#include <glib/gstdio.h>
#include <unistd.h>

#include <cstring>
#include <set>

/* ---- verbosity flags ---- */

GType mrw_validate_verbosity_flags_get_type(void) {
  // Stays 0 until the type is registered. The once-guard lets one thread register it while others
  // wait for the result.
  static gsize type = 0;
  if (g_once_init_enter(&type)) {
    // Static because GObject keeps the pointer to this table instead of copying it; the all-zero
    // entry marks its end.
    static const GFlagsValue values[] = {
        {MRW_VALIDATE_VERBOSITY_NONE, "MRW_VALIDATE_VERBOSITY_NONE", "none"},
        {MRW_VALIDATE_VERBOSITY_POSITION, "MRW_VALIDATE_VERBOSITY_POSITION", "position"},
        {MRW_VALIDATE_VERBOSITY_MESSAGES, "MRW_VALIDATE_VERBOSITY_MESSAGES", "messages"},
        {MRW_VALIDATE_VERBOSITY_PROPS_CHANGES, "MRW_VALIDATE_VERBOSITY_PROPS_CHANGES", "props-changes"},
        {MRW_VALIDATE_VERBOSITY_NEW_ELEMENTS, "MRW_VALIDATE_VERBOSITY_NEW_ELEMENTS", "new-elements"},
        {MRW_VALIDATE_VERBOSITY_ALL, "MRW_VALIDATE_VERBOSITY_ALL", "all"},
        {0, nullptr, nullptr}};
    g_once_init_leave(&type, g_flags_register_static("MrwValidateVerbosityFlags", values));
  }
  return type;
}

/* ---- the base monitor ---- */

typedef struct {
  // Weak, so that a monitor never prolongs the life of what it watches. Every use has to cope with
  // a null result.
  GWeakRef target;
  // A reference of the monitor's own, taken when the property is set and dropped in dispose. It
  // may be null.
  MrwValidateRunner *runner;
  guint verbosity;
  // Also an owned reference; null means that no media check is made.
  MrwValidateMediaDescriptor *descriptor;
} MrwValidateMonitorPrivate;

// GObject reserves property id 0, so the real ids start at 1.
enum { MONITOR_PROP_0, MONITOR_PROP_OBJECT, MONITOR_PROP_RUNNER, MONITOR_PROP_VERBOSITY, MONITOR_PROP_HANDLES_STATES };

static gchar *monitor_reporting_name(MrwValidateReporter *reporter) {
  MrwObject *target = mrw_validate_monitor_get_target(MRW_VALIDATE_MONITOR(reporter));
  // Both branches return a newly allocated string, so the caller can free the result either way.
  return target ? mrw_object_get_path_string(target) : g_strdup("(gone)");
}

// Declared early because the interface setup needs its address before the type macro has generated
// the private-data accessor that its body uses.
static MrwValidateRunner *monitor_runner(MrwValidateReporter *reporter);

static void monitor_reporter_init(MrwValidateReporterInterface *iface) {
  iface->get_reporting_name = monitor_reporting_name;
  iface->get_runner = monitor_runner;
}

G_DEFINE_TYPE_WITH_CODE(MrwValidateMonitor, mrw_validate_monitor, MRW_TYPE_OBJECT,
                        G_ADD_PRIVATE(MrwValidateMonitor)
                            G_IMPLEMENT_INTERFACE(MRW_VALIDATE_TYPE_REPORTER, monitor_reporter_init))

static MrwValidateMonitorPrivate *monitor_priv(MrwValidateMonitor *m) {
  return static_cast<MrwValidateMonitorPrivate *>(mrw_validate_monitor_get_instance_private(m));
}

static MrwValidateRunner *monitor_runner(MrwValidateReporter *reporter) {
  return monitor_priv(MRW_VALIDATE_MONITOR(reporter))->runner;
}

// Declared here for the property setter; the body needs the pipeline monitor type, which is
// defined further down.
static void apply_verbosity(MrwValidateMonitor *monitor);

static void mrw_validate_monitor_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwValidateMonitorPrivate *priv = monitor_priv(MRW_VALIDATE_MONITOR(obj));
  switch (id) {
  case MONITOR_PROP_OBJECT:
    g_weak_ref_set(&priv->target, g_value_get_object(value));
    break;
  case MONITOR_PROP_RUNNER:
    // Takes a reference. The property is construct-only, so this runs once and there is no earlier
    // runner to release.
    priv->runner = static_cast<MrwValidateRunner *>(g_value_dup_object(value));
    break;
  case MONITOR_PROP_VERBOSITY:
    priv->verbosity = g_value_get_flags(value);
    // Stores the flags first, since apply_verbosity reads them back from the private data to
    // decide which timer or signal handler to start or stop.
    apply_verbosity(MRW_VALIDATE_MONITOR(obj));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_validate_monitor_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwValidateMonitor *monitor = MRW_VALIDATE_MONITOR(obj);
  MrwValidateMonitorPrivate *priv = monitor_priv(monitor);
  switch (id) {
  case MONITOR_PROP_OBJECT:
    // The weak reference hands out a strong one, and the value takes it over, so nothing has to be
    // released here.
    g_value_take_object(value, g_weak_ref_get(&priv->target));
    break;
  case MONITOR_PROP_RUNNER:
    g_value_set_object(value, priv->runner);
    break;
  case MONITOR_PROP_VERBOSITY:
    g_value_set_flags(value, priv->verbosity);
    break;
  case MONITOR_PROP_HANDLES_STATES: {
    // Only monitors of bins can hold a scenario; for the others this is null and the property
    // reads false.
    MrwValidateScenario *scenario = mrw_validate_monitor_get_scenario(monitor);
    g_value_set_boolean(value, scenario != nullptr && mrw_validate_scenario_handles_states(scenario));
    break;
  }
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_validate_monitor_dispose(GObject *obj) {
  MrwValidateMonitorPrivate *priv = monitor_priv(MRW_VALIDATE_MONITOR(obj));
  // A strong reference for the length of this block keeps the target from being finalized while
  // its data is changed.
  if (GObject *target = static_cast<GObject *>(g_weak_ref_get(&priv->target))) {
    // Stolen, not cleared: a program may keep the monitor there too, with its own release.
    if (g_object_get_data(target, "validate-monitor") == obj)
      g_object_steal_data(target, "validate-monitor");
    g_object_unref(target);
  }
  // From here on the target lookup returns null, which also makes a second dispose skip the block
  // above.
  g_weak_ref_set(&priv->target, nullptr);
  g_clear_object(&priv->runner);
  g_clear_object(&priv->descriptor);
  G_OBJECT_CLASS(mrw_validate_monitor_parent_class)->dispose(obj);
}

static void mrw_validate_monitor_finalize(GObject *obj) {
  // Done in finalize and not in dispose, because dispose may run more than once and still reads
  // the weak reference.
  g_weak_ref_clear(&monitor_priv(MRW_VALIDATE_MONITOR(obj))->target);
  G_OBJECT_CLASS(mrw_validate_monitor_parent_class)->finalize(obj);
}

static void mrw_validate_monitor_constructed(GObject *obj) {
  G_OBJECT_CLASS(mrw_validate_monitor_parent_class)->constructed(obj);
  // The report list is made here, on the thread that creates the monitor.
  mrw_validate_reporter_purge_reports(MRW_VALIDATE_REPORTER(obj));
  // The construct-only properties are already set when constructed runs, so the target is
  // available here and to the subclasses, which chain up first.
  if (GObject *target = static_cast<GObject *>(g_weak_ref_get(&monitor_priv(MRW_VALIDATE_MONITOR(obj))->target))) {
    // Not a reference: the element does not keep its monitor alive.
    g_object_set_data(target, "validate-monitor", obj);
    g_object_unref(target);
  }
}

static void mrw_validate_monitor_class_init(MrwValidateMonitorClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_validate_monitor_set_property;
  oc->get_property = mrw_validate_monitor_get_property;
  oc->dispose = mrw_validate_monitor_dispose;
  oc->finalize = mrw_validate_monitor_finalize;
  oc->constructed = mrw_validate_monitor_constructed;
  auto construct = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);
  g_object_class_install_property(
      oc, MONITOR_PROP_OBJECT,
      g_param_spec_object("object", "Object", "The monitored object", MRW_TYPE_OBJECT, construct));
  g_object_class_install_property(oc, MONITOR_PROP_RUNNER,
                                  g_param_spec_object("runner", "Runner", "The runner that collects the reports",
                                                      MRW_VALIDATE_TYPE_RUNNER, construct));
  g_object_class_install_property(
      oc, MONITOR_PROP_VERBOSITY,
      g_param_spec_flags("verbosity", "Verbosity", "What the monitor prints while the pipeline runs",
                         MRW_VALIDATE_TYPE_VERBOSITY_FLAGS, MRW_VALIDATE_VERBOSITY_NONE,
                         static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, MONITOR_PROP_HANDLES_STATES,
      g_param_spec_boolean("handles-states", "Handles states", "The pipeline's scenario sets the states itself", FALSE,
                           static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
}

// Must happen before the "object" property is set, because g_weak_ref_set works only on an
// initialised weak reference.
static void mrw_validate_monitor_init(MrwValidateMonitor *m) { g_weak_ref_init(&monitor_priv(m)->target, nullptr); }

MrwObject *mrw_validate_monitor_get_target(MrwValidateMonitor *monitor) {
  // Lent: the caller holds the target alive (it is what the monitor watches).
  GObject *target = static_cast<GObject *>(g_weak_ref_get(&monitor_priv(monitor)->target));
  if (target == nullptr)
    return nullptr;
  // Gives back the reference just obtained, so callers must not unref the result.
  g_object_unref(target);
  return MRW_OBJECT(target);
}

// The descriptor is looked at once, when the pipeline first reaches PLAYING, so it has to be set
// before then to have an effect. Null removes it and turns the check off.
void mrw_validate_monitor_set_media_descriptor(MrwValidateMonitor *monitor, MrwValidateMediaDescriptor *descriptor) {
  MrwValidateMonitorPrivate *priv = monitor_priv(monitor);
  g_clear_object(&priv->descriptor);
  priv->descriptor = descriptor ? MRW_VALIDATE_MEDIA_DESCRIPTOR(g_object_ref(descriptor)) : nullptr;
}

/* ---- element monitors ---- */

typedef struct {
  gboolean is_decoder;
} MrwValidateElementMonitorPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwValidateElementMonitor, mrw_validate_element_monitor, MRW_VALIDATE_TYPE_MONITOR)

static MrwValidateElementMonitorPrivate *element_monitor_priv(MrwValidateElementMonitor *m) {
  return static_cast<MrwValidateElementMonitorPrivate *>(mrw_validate_element_monitor_get_instance_private(m));
}

// Chains up first, then reads the element's class metadata once and keeps the answer, so later
// queries need no live target.
static void mrw_validate_element_monitor_constructed(GObject *obj) {
  G_OBJECT_CLASS(mrw_validate_element_monitor_parent_class)->constructed(obj);
  MrwObject *target = mrw_validate_monitor_get_target(MRW_VALIDATE_MONITOR(obj));
  if (target != nullptr && MRW_IS_ELEMENT(target)) {
    const gchar *klass = mrw_element_class_get_metadata(MRW_ELEMENT_GET_CLASS(target), "klass");
    // A plain substring test: "Codec/Decoder/Audio" counts as a decoder, "Codec/Encoder/Audio"
    // does not, and an element without this metadata does not either.
    element_monitor_priv(MRW_VALIDATE_ELEMENT_MONITOR(obj))->is_decoder = klass && strstr(klass, "Decoder");
  }
}

static void mrw_validate_element_monitor_class_init(MrwValidateElementMonitorClass *klass) {
  G_OBJECT_CLASS(klass)->constructed = mrw_validate_element_monitor_constructed;
}

static void mrw_validate_element_monitor_init(MrwValidateElementMonitor *) {}

gboolean mrw_validate_element_monitor_is_decoder(MrwValidateElementMonitor *monitor) {
  return element_monitor_priv(monitor)->is_decoder;
}

/* ---- bin monitors ---- */

typedef struct {
  // Owns one reference to each child monitor, as returned by the factory; dispose drops them.
  std::vector<MrwValidateMonitor *> *children;
  // Elements already handled by a scan, including those for which the factory gave no monitor.
  std::set<MrwElement *> *known; // compared only, never dereferenced
  // Owned and released in dispose. It is filled only through pipeline_monitor_set_scenario, so it
  // stays null for a plain bin.
  MrwValidateScenario *scenario;
} MrwValidateBinMonitorPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwValidateBinMonitor, mrw_validate_bin_monitor, MRW_VALIDATE_TYPE_ELEMENT_MONITOR)

static MrwValidateBinMonitorPrivate *bin_monitor_priv(MrwValidateBinMonitor *m) {
  return static_cast<MrwValidateBinMonitorPrivate *>(mrw_validate_bin_monitor_get_instance_private(m));
}

// Monitors the bin's children that have none yet; the hooks hear of those added after the start.
static void bin_monitor_scan(MrwValidateBinMonitor *monitor, gboolean call_hooks) {
  MrwValidateBinMonitorPrivate *priv = bin_monitor_priv(monitor);
  MrwObject *target = mrw_validate_monitor_get_target(MRW_VALIDATE_MONITOR(monitor));
  // Without a live bin there is nothing to scan, which also covers a late call after the target
  // has gone.
  if (target == nullptr || !MRW_IS_BIN(target))
    return;
  MrwValidateRunner *runner = monitor_priv(MRW_VALIDATE_MONITOR(monitor))->runner;
  guint verbosity = monitor_priv(MRW_VALIDATE_MONITOR(monitor))->verbosity;
  for (const GList *l = mrw_bin_get_children(MRW_BIN(target)); l; l = l->next) {
    auto *child = MRW_ELEMENT(l->data);
    // The insert both asks and records: it fails for an element seen before. Such a child gets no
    // second monitor, but if it is a bin its own monitor is scanned again, so an element added
    // deep inside is still found from the top.
    if (!priv->known->insert(child).second) {
      if (MRW_IS_BIN(child))
        if (auto *m = static_cast<MrwValidateMonitor *>(g_object_get_data(G_OBJECT(child), "validate-monitor")))
          bin_monitor_scan(MRW_VALIDATE_BIN_MONITOR(m), call_hooks);
      continue;
    }
    // For a bin this recurses, as its monitor scans its own children while being constructed.
    // Passing this monitor as parent keeps a nested pipeline from being given a pipeline monitor.
    MrwValidateMonitor *child_monitor =
        mrw_validate_monitor_factory_create(MRW_OBJECT(child), runner, MRW_VALIDATE_MONITOR(monitor));
    // The element stays in the known set, so later scans do not try it again.
    if (child_monitor == nullptr)
      continue;
    // Verbosity is not a construct property, so it is handed down after creation. The child gets
    // the value this monitor has at the time of the scan.
    g_object_set(child_monitor, "verbosity", verbosity, nullptr);
    // Takes over the reference that the factory returned.
    priv->children->push_back(child_monitor);
    if (call_hooks) {
      if (verbosity & MRW_VALIDATE_VERBOSITY_NEW_ELEMENTS) {
        g_autofree gchar *path = mrw_object_get_path_string(MRW_OBJECT(child));
        mrw_validate_printf(nullptr, "(new element) %s\n", path);
      }
      // A monitor can exist without a runner, and then there are no hooks to call.
      if (runner != nullptr)
        mrw_validate_runner_call_bin_add_post(runner, MRW_BIN(target), child);
    }
  }
}

// Children present at construction are monitored with the hooks off. Since each nested bin monitor
// does the same, the whole tree has its monitors when the top one is ready.
static void mrw_validate_bin_monitor_constructed(GObject *obj) {
  G_OBJECT_CLASS(mrw_validate_bin_monitor_parent_class)->constructed(obj);
  bin_monitor_scan(MRW_VALIDATE_BIN_MONITOR(obj), FALSE);
}

static void mrw_validate_bin_monitor_dispose(GObject *obj) {
  MrwValidateBinMonitorPrivate *priv = bin_monitor_priv(MRW_VALIDATE_BIN_MONITOR(obj));
  for (MrwValidateMonitor *child : *priv->children)
    g_object_unref(child);
  // Emptied after the unrefs so that a repeated dispose does not release the children twice.
  priv->children->clear();
  g_clear_object(&priv->scenario);
  G_OBJECT_CLASS(mrw_validate_bin_monitor_parent_class)->dispose(obj);
}

// The containers are deleted only here, because dispose still walks the child list and can run
// again.
static void mrw_validate_bin_monitor_finalize(GObject *obj) {
  MrwValidateBinMonitorPrivate *priv = bin_monitor_priv(MRW_VALIDATE_BIN_MONITOR(obj));
  delete priv->children;
  delete priv->known;
  G_OBJECT_CLASS(mrw_validate_bin_monitor_parent_class)->finalize(obj);
}

static void mrw_validate_bin_monitor_class_init(MrwValidateBinMonitorClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->constructed = mrw_validate_bin_monitor_constructed;
  oc->dispose = mrw_validate_bin_monitor_dispose;
  oc->finalize = mrw_validate_bin_monitor_finalize;
}

// Instance init runs before constructed, so both containers exist by the time the first scan fills
// them.
static void mrw_validate_bin_monitor_init(MrwValidateBinMonitor *m) {
  MrwValidateBinMonitorPrivate *priv = bin_monitor_priv(m);
  priv->children = new std::vector<MrwValidateMonitor *>;
  priv->known = new std::set<MrwElement *>;
}

// The result is borrowed. Any monitor may be passed: one that is not a bin monitor simply has no
// scenario.
MrwValidateScenario *mrw_validate_monitor_get_scenario(MrwValidateMonitor *monitor) {
  return MRW_VALIDATE_IS_BIN_MONITOR(monitor) ? bin_monitor_priv(MRW_VALIDATE_BIN_MONITOR(monitor))->scenario : nullptr;
}

/* ---- the pipeline monitor ---- */

struct _MrwValidatePipelineMonitor {
  MrwValidateBinMonitor parent_instance;
  // Kept so that dispose can take the handler off the same bus it was installed on.
  MrwBus *bus;
  // Config scenarios, each an owned reference. They receive bus messages only while the monitor
  // has no ordinary scenario.
  std::vector<MrwValidateScenario *> *configs;
  // Source id of the position timer, 0 while there is none.
  guint position_id;
  // Handler id of the "deep-notify" connection, 0 while there is none.
  gulong notify_id;
  // Goes from 0 to 1 at the first PLAYING and never back, so the media is checked once however
  // often the pipeline is paused and resumed.
  gint media_checked;
};

G_DEFINE_TYPE(MrwValidatePipelineMonitor, mrw_validate_pipeline_monitor, MRW_VALIDATE_TYPE_BIN_MONITOR)

namespace {

// One bus message on its way to the main loop. The monitor is held weakly, so a queued message
// does not keep it alive; the message is held by a reference.
struct Forwarded {
  GWeakRef monitor;
  MrwMessage *message;
};

// Main loop: the scenario and the children's monitors follow the pipeline there.
gboolean deliver(gpointer data) {
  auto *f = static_cast<Forwarded *>(data);
  // Null when the monitor went away while the message was queued, and the message is then dropped.
  // Otherwise the strong reference keeps the monitor alive through the scan and the scenario
  // calls.
  if (auto *monitor = static_cast<MrwValidatePipelineMonitor *>(g_weak_ref_get(&f->monitor))) {
    // Scanned before the scenarios hear of the message, so elements added since the last one
    // already have monitors, and their hooks have run.
    bin_monitor_scan(MRW_VALIDATE_BIN_MONITOR(monitor), TRUE);
    // Without a scenario of their own to end the run, config scenarios end it at the end of stream.
    std::vector<MrwValidateScenario *> targets;
    if (MrwValidateScenario *scenario = mrw_validate_monitor_get_scenario(MRW_VALIDATE_MONITOR(monitor)))
      targets.push_back(scenario);
    else
      targets = *monitor->configs;
    // Runs over a copy of the list and holds a reference around each call, so handling a message
    // may change or release what the monitor holds without upsetting the loop.
    for (MrwValidateScenario *scenario : targets) {
      g_object_ref(scenario);
      mrw_validate_scenario_pipeline_message(scenario, f->message);
      g_object_unref(scenario);
    }
    g_object_unref(monitor);
  }
  return G_SOURCE_REMOVE;
}

// Given to GLib as the destroy function of the idle source, so it runs after delivery and also if
// the source is removed before it was dispatched. The weak reference must be cleared before its
// memory is freed.
void forwarded_free(gpointer data) {
  auto *f = static_cast<Forwarded *>(data);
  g_weak_ref_clear(&f->monitor);
  mrw_message_unref(f->message);
  delete f;
}

// Lets an error show up under the element that posted it. A message without a source, or from an
// element that has no monitor yet, falls to the pipeline's monitor.
MrwValidateReporter *reporter_for(MrwValidatePipelineMonitor *monitor, MrwObject *src) {
  auto *m = src ? static_cast<MrwValidateMonitor *>(g_object_get_data(G_OBJECT(src), "validate-monitor")) : nullptr;
  return MRW_VALIDATE_REPORTER(m ? m : MRW_VALIDATE_MONITOR(monitor));
}

void collect_file_sources(MrwElement *element, std::vector<std::string> &uris) {
  // A bin is represented by the sources inside it; it is not asked for a URI itself, even if it
  // could give one.
  if (MRW_IS_BIN(element)) {
    for (const GList *l = mrw_bin_get_children(MRW_BIN(element)); l; l = l->next)
      collect_file_sources(MRW_ELEMENT(l->data), uris);
    return;
  }
  // Takes only handlers that read from a URI, so a sink writing to the same file does not count as
  // playing it. A source with no URI set is skipped.
  if (MRW_IS_URI_HANDLER(element) && mrw_uri_handler_get_uri_type(MRW_URI_HANDLER(element)) == MRW_URI_SRC)
    if (g_autofree gchar *uri = mrw_uri_handler_get_uri(MRW_URI_HANDLER(element)))
      uris.emplace_back(uri);
}

bool same_file(const gchar *a, const gchar *b) {
  g_autofree gchar *fa = g_filename_from_uri(a, nullptr, nullptr);
  g_autofree gchar *fb = g_filename_from_uri(b, nullptr, nullptr);
  // At least one is not a file URI, so only an exact match of the text counts.
  if (fa == nullptr || fb == nullptr)
    return g_strcmp0(a, b) == 0;
  g_autofree gchar *ca = g_canonicalize_filename(fa, nullptr);
  g_autofree gchar *cb = g_canonicalize_filename(fb, nullptr);
  return g_strcmp0(ca, cb) == 0;
}

// Compares what the pipeline plays with what the media-info file says.
void check_media(MrwValidatePipelineMonitor *monitor, MrwElement *pipeline) {
  MrwValidateMediaDescriptor *d = monitor_priv(MRW_VALIDATE_MONITOR(monitor))->descriptor;
  if (d == nullptr)
    return;
  MrwValidateReporter *reporter = MRW_VALIDATE_REPORTER(monitor);
  const gchar *uri = mrw_validate_media_descriptor_get_uri(d);
  std::vector<std::string> uris;
  collect_file_sources(pipeline, uris);
  bool played = false;
  for (const std::string &u : uris)
    played = played || same_file(u.c_str(), uri);
  if (!played) {
    mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("media-info::file-not-played"), "No file source reads %s", uri);
    return;
  }
  g_autofree gchar *filename = g_filename_from_uri(uri, nullptr, nullptr);
  GStatBuf st;
  // The name is null for a URI that is not a file URI, so a matching network source also ends up
  // here.
  if (filename == nullptr || g_stat(filename, &st) != 0) {
    mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("media-info::file-not-played"), "%s cannot be read", uri);
    return;
  }
  gint64 expected = mrw_validate_media_descriptor_get_file_size(d);
  // A negative size means none was given. A mismatch does not end the check: with 4096 expected
  // and 2048 found, the size is reported and the type is still compared.
  if (expected >= 0 && (gint64)st.st_size != expected)
    mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("media-info::file-size-incorrect"),
                        "%s is %" G_GINT64_FORMAT " bytes long, the media-info file says %" G_GINT64_FORMAT, uri,
                        (gint64)st.st_size, expected);
  const gchar *caps_text = mrw_validate_media_descriptor_get_caps(d);
  if (caps_text == nullptr)
    return;
  // The type finders look at the start of the stream; a megabyte is plenty.
  FILE *f = g_fopen(filename, "rb");
  std::vector<guint8> head(1 << 20);
  // A shorter file yields fewer bytes, and one that cannot be opened yields 0; the type search is
  // told the real count, not the buffer's size.
  size_t n = f ? fread(head.data(), 1, head.size(), f) : 0;
  if (f)
    fclose(f);
  g_autoptr(MrwCaps) found = mrw_type_find_helper_for_data(head.data(), n, nullptr);
  g_autoptr(MrwCaps) wanted = mrw_caps_from_string(caps_text);
  // Only the name of the first structure is compared, so differences in fields such as width or
  // rate go unreported. Null stands for no type found.
  const gchar *found_type =
      found && mrw_caps_get_size(found) ? mrw_structure_get_name(mrw_caps_get_structure(found, 0)) : nullptr;
  const gchar *wanted_type =
      wanted && mrw_caps_get_size(wanted) ? mrw_structure_get_name(mrw_caps_get_structure(wanted, 0)) : nullptr;
  if (g_strcmp0(found_type, wanted_type) != 0)
    mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("media-info::caps-incorrect"),
                        "%s holds %s, the media-info file says %s", uri, found_type ? found_type : "an unknown type",
                        caps_text);
}

// Copes with a message that has no source and with one that has no structure; the latter is
// printed without the colon and details.
void print_message(MrwMessage *message) {
  MrwObject *src = mrw_message_get_src(message);
  g_autofree gchar *path = src ? mrw_object_get_path_string(src) : g_strdup("(no source)");
  const MrwStructure *s = mrw_message_get_structure(message);
  g_autofree gchar *details = s ? mrw_structure_to_string(s) : nullptr;
  mrw_validate_printf(nullptr, "(message) %s from %s%s%s\n",
                      mrw_message_type_get_name(mrw_message_get_message_type(message)), path, details ? ": " : "",
                      details ? details : "");
}

// Does the work in two parts. Printing, reporting and the checks tied to a state change happen at
// once, on the thread that posts the message; the scan for new elements and the scenarios' own
// handling are put off to the main loop through deliver.
MrwBusSyncReply on_bus_message(MrwBus *, MrwMessage *message, gpointer data) {
  auto *monitor = MRW_VALIDATE_PIPELINE_MONITOR(data);
  MrwObject *src = mrw_message_get_src(message);
  // Null once the pipeline is gone, so the state branch tests it before use.
  MrwElement *pipeline = MRW_ELEMENT(mrw_validate_monitor_get_target(MRW_VALIDATE_MONITOR(monitor)));
  if (monitor_priv(MRW_VALIDATE_MONITOR(monitor))->verbosity & MRW_VALIDATE_VERBOSITY_MESSAGES)
    print_message(message);
  switch (mrw_message_get_message_type(message)) {
  case MRW_MESSAGE_ERROR:
  case MRW_MESSAGE_WARNING: {
    bool is_error = mrw_message_get_message_type(message) == MRW_MESSAGE_ERROR;
    g_autoptr(GError) error = nullptr;
    g_autofree gchar *debug = nullptr;
    if (is_error)
      mrw_message_parse_error(message, &error, &debug);
    else
      mrw_message_parse_warning(message, &error, &debug);
    // Reported here and not in deliver, so the report is made even if the main loop never gets to
    // the queued message.
    mrw_validate_report(reporter_for(monitor, src),
                        MRW_VALIDATE_ISSUE_ID(is_error ? "runtime::error-message" : "runtime::warning-message"),
                        "Got %s: %s -- Debug message: %s", is_error ? "error" : "warning",
                        error && error->message ? error->message : "(none)", debug ? debug : "(none)");
    break;
  }
  case MRW_MESSAGE_STATE_CHANGED: {
    // Elements inside the pipeline post state changes too; only the pipeline's own count here.
    if (pipeline == nullptr || src != MRW_OBJECT(pipeline))
      break;
    // State changes are posted by the thread that makes them: the program's, here.
    MrwState old_state, new_state;
    mrw_message_parse_state_changed(message, &old_state, &new_state, nullptr);
    MrwValidateScenario *scenario = mrw_validate_monitor_get_scenario(MRW_VALIDATE_MONITOR(monitor));
    // Told synchronously, ahead of the queued copy of this message, so the scenario learns of the
    // stop while it is under way and not at some later turn of the main loop.
    if (old_state == MRW_STATE_PAUSED && new_state == MRW_STATE_READY && scenario != nullptr)
      mrw_validate_scenario_pipeline_stopping(scenario);
    // The atomic exchange succeeds for one caller only, so the check cannot run twice even if two
    // threads get here together.
    if (new_state == MRW_STATE_PLAYING && g_atomic_int_compare_and_exchange(&monitor->media_checked, 0, 1))
      check_media(monitor, pipeline);
    break;
  }
  default:
    break;
  }
  auto *f = new Forwarded;
  g_weak_ref_init(&f->monitor, monitor);
  // The queued copy needs its own reference, because it outlives this call; forwarded_free drops
  // it.
  f->message = mrw_message_ref(message);
  // Default priority instead of the lower idle one, so a busy main loop does not hold messages
  // back behind its other default-priority sources. Messages queued by one thread are delivered in
  // order.
  g_idle_add_full(G_PRIORITY_DEFAULT, deliver, f, forwarded_free);
  return MRW_BUS_PASS;
}

// Timer callback. It keeps running when the position cannot be queried yet, and ends only when its
// source is removed by apply_verbosity or dispose.
gboolean print_position(gpointer data) {
  auto *monitor = MRW_VALIDATE_PIPELINE_MONITOR(data);
  MrwObject *pipeline = mrw_validate_monitor_get_target(MRW_VALIDATE_MONITOR(monitor));
  gint64 position = 0;
  if (pipeline != nullptr && mrw_element_query_position(MRW_ELEMENT(pipeline), MRW_FORMAT_TIME, &position)) {
    const gint64 second = 1000000000;
    // Splits nanoseconds into clock fields: 3723000000005 gives 1 hour, 62 % 60 = 2 minutes, 3723
    // % 60 = 3 seconds and 5 nanoseconds, printed as 1:02:03.000000005. On a terminal the carriage
    // return makes each position overwrite the last; in a file each gets a line.
    mrw_validate_printf(nullptr, "<position: %u:%02u:%02u.%09u/>%s", (guint)(position / (second * 3600)),
                        (guint)(position / (second * 60) % 60), (guint)(position / second % 60),
                        (guint)(position % second), isatty(STDOUT_FILENO) ? "\r" : "\n");
  }
  return G_SOURCE_CONTINUE;
}

void on_deep_notify(MrwObject *, MrwObject *origin, GParamSpec *pspec, gpointer) {
  // Write-only properties also notify, but their value cannot be fetched.
  if (!(pspec->flags & G_PARAM_READABLE))
    return;
  GValue value = G_VALUE_INIT;
  // The value has to carry the property's type before GObject can store the property in it.
  g_value_init(&value, pspec->value_type);
  g_object_get_property(G_OBJECT(origin), pspec->name, &value);
  g_autofree gchar *text = g_strdup_value_contents(&value);
  g_value_unset(&value);
  g_autofree gchar *path = mrw_object_get_path_string(origin);
  mrw_validate_printf(nullptr, "(property change) %s: %s = %s\n", path, pspec->name, text);
}

// Turns a scenario name into a loaded scenario that the caller owns. Each failure goes to
// mrw_validate_abort with the reason, so callers do not test for null.
MrwValidateScenario *load_scenario(const gchar *name, MrwElement *pipeline, MrwValidateRunner *runner) {
  g_autofree gchar *path = mrw_validate_scenario_find_file(name);
  if (path == nullptr)
    mrw_validate_abort("Could not find scenario '%s'", name);
  g_autoptr(GError) error = nullptr;
  GList *structures = mrw_validate_scenario_read_file(path, &error);
  if (structures == nullptr)
    mrw_validate_abort("Could not read scenario '%s': %s", name, error->message);
  g_autofree gchar *base = g_path_get_basename(path);
  // Names the scenario after its file without the suffix: "play.scenario" has 13 characters, the
  // suffix 9, so the cut falls at index 4 and leaves "play".
  if (g_str_has_suffix(base, ".scenario"))
    base[strlen(base) - strlen(".scenario")] = '\0';
  MrwValidateScenario *scenario = mrw_validate_scenario_new_from_structures(base, structures, pipeline, runner, &error);
  // The structures read from the file belong to this function, so they are freed together with the
  // list.
  g_list_free_full(structures, reinterpret_cast<GDestroyNotify>(mrw_structure_free));
  if (scenario == nullptr)
    mrw_validate_abort("%s", error->message);
  return scenario;
}

} // namespace

// Takes over the caller's reference. A second scenario is refused rather than replacing the first,
// as two would both try to drive the same pipeline.
static void pipeline_monitor_set_scenario(MrwValidatePipelineMonitor *monitor, MrwValidateScenario *scenario) {
  MrwValidateBinMonitorPrivate *priv = bin_monitor_priv(MRW_VALIDATE_BIN_MONITOR(monitor));
  if (priv->scenario != nullptr)
    mrw_validate_abort("Only one scenario can run on a pipeline; got '%s' and '%s'",
                       mrw_object_get_name(MRW_OBJECT(priv->scenario)), mrw_object_get_name(MRW_OBJECT(scenario)));
  priv->scenario = scenario;
}

static void mrw_validate_pipeline_monitor_constructed(GObject *obj) {
  // Runs the whole chain of parents first: the monitor is attached to the pipeline and the
  // children present have theirs before any scenario is loaded.
  G_OBJECT_CLASS(mrw_validate_pipeline_monitor_parent_class)->constructed(obj);
  auto *monitor = MRW_VALIDATE_PIPELINE_MONITOR(obj);
  MrwElement *pipeline = MRW_ELEMENT(mrw_validate_monitor_get_target(MRW_VALIDATE_MONITOR(monitor)));
  MrwValidateRunner *runner = monitor_priv(MRW_VALIDATE_MONITOR(monitor))->runner;
  monitor->bus = mrw_pipeline_get_bus(MRW_PIPELINE(pipeline));
  // The bus gets a bare pointer to the monitor, not a reference, so dispose has to remove the
  // handler.
  mrw_bus_set_sync_handler(monitor->bus, on_bus_message, monitor, nullptr);

  // A list separated by colons, each entry a scenario name with an optional "->" and a pattern for
  // the pipeline's name. With "quiet->play*:seek", "quiet" is used only on pipelines whose name
  // starts with "play", and "seek" on any.
  if (const gchar *scenarios = g_getenv("MRW_VALIDATE_SCENARIO")) {
    g_auto(GStrv) items = g_strsplit(scenarios, ":", -1);
    for (gchar **item = items; *item; ++item) {
      // Empty entries, as left by a leading, trailing or doubled colon, are ignored.
      if (**item == '\0')
        continue;
      gchar *arrow = strstr(*item, "->");
      const gchar *pattern = nullptr;
      if (arrow != nullptr) {
        *arrow = '\0';
        // The arrow is overwritten with a terminator, so the item now ends at the scenario name
        // and the pattern starts two characters further on.
        pattern = arrow + 2;
      }
      // Tested before loading, so a scenario meant for another pipeline is not even looked up.
      if (pattern != nullptr && !g_pattern_match_simple(pattern, mrw_object_get_name(MRW_OBJECT(pipeline))))
        continue;
      MrwValidateScenario *scenario = load_scenario(*item, pipeline, runner);
      // Config scenarios are applied at once and any number may be listed; an ordinary scenario
      // takes the single slot.
      if (mrw_validate_scenario_is_config(scenario)) {
        mrw_validate_scenario_apply_config(scenario);
        monitor->configs->push_back(scenario);
      } else {
        pipeline_monitor_set_scenario(monitor, scenario);
      }
    }
  }
  // A test file is a scenario of its own; one without actions only carries the run's args,
  // and a scenario those args name runs in its place.
  if (mrw_validate_has_test_file() && (mrw_validate_test_file_actions() != nullptr ||
                                       mrw_validate_monitor_get_scenario(MRW_VALIDATE_MONITOR(monitor)) == nullptr)) {
    GList *structures = g_list_copy(mrw_validate_test_file_actions());
    // The meta structure goes in front of the actions, the order in which a scenario file's list
    // is built here as well.
    structures = g_list_prepend(structures, const_cast<MrwStructure *>(mrw_validate_test_file_meta()));
    g_autofree gchar *base = g_path_get_basename(mrw_validate_test_file_name());
    g_autoptr(GError) error = nullptr;
    MrwValidateScenario *scenario =
        mrw_validate_scenario_new_from_structures(base, structures, pipeline, runner, &error);
    // Frees the list cells only: this is a shallow copy, and the structures still belong to the
    // test file. Freeing them as load_scenario does would leave it with dangling pointers.
    g_list_free(structures);
    if (scenario == nullptr)
      mrw_validate_abort("%s", error->message);
    pipeline_monitor_set_scenario(monitor, scenario);
  }
  // A program told of a scenario leaves the end of the run to it, even when none applies to
  // this pipeline; an empty one then ends the run at the end of stream.
  const gchar *env = g_getenv("MRW_VALIDATE_SCENARIO");
  if (env != nullptr && *env != '\0' && monitor->configs->empty() &&
      mrw_validate_monitor_get_scenario(MRW_VALIDATE_MONITOR(monitor)) == nullptr)
    pipeline_monitor_set_scenario(
        monitor, mrw_validate_scenario_new_from_structures("default", nullptr, pipeline, runner, nullptr));
  // Started last, after the bus handler, the children's monitors, the config scenarios and the
  // choice of scenario are all in place.
  if (MrwValidateScenario *scenario = mrw_validate_monitor_get_scenario(MRW_VALIDATE_MONITOR(monitor)))
    mrw_validate_scenario_begin(scenario);
}

static void mrw_validate_pipeline_monitor_dispose(GObject *obj) {
  auto *monitor = MRW_VALIDATE_PIPELINE_MONITOR(obj);
  if (monitor->bus != nullptr) {
    // First of all, so that no new message is handed to a monitor that is being taken apart.
    // Messages already queued hold only a weak reference.
    mrw_bus_set_sync_handler(monitor->bus, nullptr, nullptr, nullptr);
    g_clear_object(&monitor->bus);
  }
  if (monitor->position_id != 0)
    g_source_remove(monitor->position_id);
  // Ids are reset after use, as dispose may run again and removing a source twice makes GLib
  // complain.
  monitor->position_id = 0;
  // If the pipeline is already gone, its signal connections went with it and there is nothing to
  // disconnect.
  if (monitor->notify_id != 0)
    if (MrwObject *pipeline = mrw_validate_monitor_get_target(MRW_VALIDATE_MONITOR(monitor)))
      g_signal_handler_disconnect(pipeline, monitor->notify_id);
  monitor->notify_id = 0;
  for (MrwValidateScenario *s : *monitor->configs)
    g_object_unref(s);
  monitor->configs->clear();
  // Chained last, because the base class clears the weak reference to the pipeline, which the
  // disconnect above still needs.
  G_OBJECT_CLASS(mrw_validate_pipeline_monitor_parent_class)->dispose(obj);
}

static void mrw_validate_pipeline_monitor_finalize(GObject *obj) {
  delete MRW_VALIDATE_PIPELINE_MONITOR(obj)->configs;
  G_OBJECT_CLASS(mrw_validate_pipeline_monitor_parent_class)->finalize(obj);
}

static void mrw_validate_pipeline_monitor_class_init(MrwValidatePipelineMonitorClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->constructed = mrw_validate_pipeline_monitor_constructed;
  oc->dispose = mrw_validate_pipeline_monitor_dispose;
  oc->finalize = mrw_validate_pipeline_monitor_finalize;
}

// The list must exist before constructed, which adds the config scenarios to it.
static void mrw_validate_pipeline_monitor_init(MrwValidatePipelineMonitor *m) {
  m->configs = new std::vector<MrwValidateScenario *>;
}

// Brings the timer and the signal handler in line with the stored flags. The ids tell what is
// already running, so setting the same flags again changes nothing. Other kinds of monitor have
// neither and return at once; their flags are just read when needed.
static void apply_verbosity(MrwValidateMonitor *monitor) {
  if (!MRW_VALIDATE_IS_PIPELINE_MONITOR(monitor))
    return;
  auto *pm = MRW_VALIDATE_PIPELINE_MONITOR(monitor);
  guint verbosity = monitor_priv(monitor)->verbosity;
  MrwObject *pipeline = mrw_validate_monitor_get_target(monitor);
  if ((verbosity & MRW_VALIDATE_VERBOSITY_POSITION) && pm->position_id == 0)
    pm->position_id = g_timeout_add(100, print_position, pm);
  else if (!(verbosity & MRW_VALIDATE_VERBOSITY_POSITION) && pm->position_id != 0) {
    // Removed by id before the id is reset; the timer callback holds a bare pointer to the
    // monitor, so a lost id would leave it running past the monitor's end.
    g_source_remove(pm->position_id);
    pm->position_id = 0;
  }
  if ((verbosity & MRW_VALIDATE_VERBOSITY_PROPS_CHANGES) && pm->notify_id == 0 && pipeline != nullptr)
    pm->notify_id = g_signal_connect(pipeline, "deep-notify", G_CALLBACK(on_deep_notify), nullptr);
  else if (!(verbosity & MRW_VALIDATE_VERBOSITY_PROPS_CHANGES) && pm->notify_id != 0 && pipeline != nullptr) {
    g_signal_handler_disconnect(pipeline, pm->notify_id);
    pm->notify_id = 0;
  }
}

// Picks the monitor type from the target and builds it; construction does the rest, from attaching
// to the element to starting a scenario. The caller owns the result. Anything that is not an
// element gives a GLib critical message and null.
MrwValidateMonitor *mrw_validate_monitor_factory_create(MrwObject *target, MrwValidateRunner *runner,
                                                        MrwValidateMonitor *parent) {
  g_return_val_if_fail(MRW_IS_ELEMENT(target), nullptr);
  mrw_validate_ensure_init();
  // A pipeline inside another is watched as a bin: the top-level one holds the bus and scenario.
  GType type = MRW_IS_PIPELINE(target) && parent == nullptr ? MRW_VALIDATE_TYPE_PIPELINE_MONITOR
               : MRW_IS_BIN(target)                         ? MRW_VALIDATE_TYPE_BIN_MONITOR
                                                            : MRW_VALIDATE_TYPE_ELEMENT_MONITOR;
  auto *monitor = MRW_VALIDATE_MONITOR(g_object_new(type, "object", target, "runner", runner, nullptr));
  // New monitors start with a floating reference; sinking it turns that into an ordinary one that
  // the caller must release, as a bin monitor does in dispose.
  return MRW_VALIDATE_MONITOR(g_object_ref_sink(monitor));
}
