/* Messages and the bus that carries them from the streaming side to the application. */
#include "private.h"

#include <deque>

// Builds typed, reference-counted messages and carries them through a locked queue from posting
// threads to a reader. A message keeps its payload in a structure with named fields, or in an
// error with debug text, and the constructor and parse function of a type must agree on field
// names and value types. A posted message passes the sync handler first, then joins the queue,
// where it is taken by a timed pop or by a main loop watch. The signal watch is an ordinary watch
// whose callback emits the bus signal.
struct _MrwMessage {
  gint refcount = 1;
  MrwMessageType type = MRW_MESSAGE_UNKNOWN;
  MrwObject *src = nullptr;
  MrwStructure *structure = nullptr;
  GError *error = nullptr;
  gchar *debug = nullptr;
  MrwStructure *details = nullptr;
};

G_DEFINE_BOXED_TYPE(MrwMessage, mrw_message, mrw_message_ref, mrw_message_unref)

static MrwMessage *message_new(MrwMessageType type, MrwObject *src, MrwStructure *structure) {
  auto *m = new _MrwMessage;
  m->type = type;
  // The message keeps its source alive until the message itself is freed, while the structure
  // below is taken over without a copy.
  m->src = src ? MRW_OBJECT(g_object_ref(src)) : nullptr;
  m->structure = structure;
  return m;
}

MrwMessage *mrw_message_ref(MrwMessage *m) {
  g_atomic_int_inc(&m->refcount);
  return m;
}

void mrw_message_unref(MrwMessage *m) {
  // Null is accepted, and only the drop of the last reference goes on to free the contents.
  if (m == nullptr || !g_atomic_int_dec_and_test(&m->refcount))
    return;
  g_clear_object(&m->src);
  mrw_structure_free(m->structure);
  g_clear_error(&m->error);
  g_free(m->debug);
  mrw_structure_free(m->details);
  delete m;
}

MrwMessageType mrw_message_get_message_type(const MrwMessage *m) { return m->type; }
MrwObject *mrw_message_get_src(const MrwMessage *m) { return m->src; }
const MrwStructure *mrw_message_get_structure(const MrwMessage *m) { return m->structure; }

MrwMessage *mrw_message_new_eos(MrwObject *src) { return message_new(MRW_MESSAGE_EOS, src, nullptr); }

static MrwMessage *message_new_gerror(MrwMessageType type, MrwObject *src, const GError *error, const gchar *debug) {
  MrwMessage *m = message_new(type, src, nullptr);
  // A null error is replaced by a general failure with empty text, so parsing such a message still
  // yields an error object.
  m->error = error ? g_error_copy(error) : g_error_new_literal(MRW_CORE_ERROR, MRW_CORE_ERROR_FAILED, "");
  m->debug = g_strdup(debug);
  return m;
}

MrwMessage *mrw_message_new_error(MrwObject *src, const GError *error, const gchar *debug) {
  return message_new_gerror(MRW_MESSAGE_ERROR, src, error, debug);
}
MrwMessage *mrw_message_new_warning(MrwObject *src, const GError *error, const gchar *debug) {
  return message_new_gerror(MRW_MESSAGE_WARNING, src, error, debug);
}
MrwMessage *mrw_message_new_info(MrwObject *src, const GError *error, const gchar *debug) {
  return message_new_gerror(MRW_MESSAGE_INFO, src, error, debug);
}

MrwMessage *mrw_message_new_state_changed(MrwObject *src, MrwState old_state, MrwState new_state, MrwState pending) {
  return message_new(MRW_MESSAGE_STATE_CHANGED, src,
                     mrw_structure_new("state-changed", "old-state", MRW_TYPE_STATE, old_state, "new-state",
                                       MRW_TYPE_STATE, new_state, "pending-state", MRW_TYPE_STATE, pending, nullptr));
}

// The message takes over the structure, so the caller must not free it afterwards; the tag and
// element constructors work the same way.
MrwMessage *mrw_message_new_application(MrwObject *src, MrwStructure *structure) {
  return message_new(MRW_MESSAGE_APPLICATION, src, structure);
}

MrwMessage *mrw_message_new_tag(MrwObject *src, MrwStructure *tags) { return message_new(MRW_MESSAGE_TAG, src, tags); }

void mrw_message_parse_tag(MrwMessage *m, MrwStructure **tags) {
  g_return_if_fail(m->type == MRW_MESSAGE_TAG);
  // The caller gets a deep copy to free, independent of how long the message lives.
  if (tags)
    *tags = mrw_structure_copy(m->structure);
}

// The percentage is clamped before it is stored: 130 becomes 100 and -5 becomes 0.
MrwMessage *mrw_message_new_buffering(MrwObject *src, gint percent) {
  return message_new(MRW_MESSAGE_BUFFERING, src,
                     mrw_structure_new("buffering", "buffer-percent", G_TYPE_INT, CLAMP(percent, 0, 100), nullptr));
}

void mrw_message_parse_buffering(MrwMessage *m, gint *percent) {
  g_return_if_fail(m->type == MRW_MESSAGE_BUFFERING);
  if (percent)
    *percent = g_value_get_int(mrw_structure_get_value(m->structure, "buffer-percent"));
}

MrwMessage *mrw_message_new_request_state(MrwObject *src, MrwState state) {
  return message_new(MRW_MESSAGE_REQUEST_STATE, src,
                     mrw_structure_new("request-state", "new-state", MRW_TYPE_STATE, state, nullptr));
}

void mrw_message_parse_request_state(MrwMessage *m, MrwState *state) {
  g_return_if_fail(m->type == MRW_MESSAGE_REQUEST_STATE);
  if (state)
    *state = static_cast<MrwState>(g_value_get_enum(mrw_structure_get_value(m->structure, "new-state")));
}

// The progress type travels as a plain int field, so the parse function reads an int and casts it
// back.
MrwMessage *mrw_message_new_progress(MrwObject *src, MrwProgressType type, const gchar *code, const gchar *text) {
  return message_new(MRW_MESSAGE_PROGRESS, src,
                     mrw_structure_new("progress", "type", G_TYPE_INT, (gint)type, "code", G_TYPE_STRING, code, "text",
                                       G_TYPE_STRING, text, nullptr));
}

void mrw_message_parse_progress(MrwMessage *m, MrwProgressType *type, gchar **code, gchar **text) {
  g_return_if_fail(m->type == MRW_MESSAGE_PROGRESS);
  if (type)
    *type = static_cast<MrwProgressType>(g_value_get_int(mrw_structure_get_value(m->structure, "type")));
  // Both texts are duplicated, and the caller frees them with g_free.
  if (code)
    *code = g_value_dup_string(mrw_structure_get_value(m->structure, "code"));
  if (text)
    *text = g_value_dup_string(mrw_structure_get_value(m->structure, "text"));
}

void mrw_message_parse_property_notify(MrwMessage *m, MrwObject **object, const gchar **property_name,
                                       const GValue **value) {
  // Everything handed out here is borrowed from the message and must not be used after the message
  // is released.
  g_return_if_fail(m->type == MRW_MESSAGE_PROPERTY_NOTIFY);
  if (object)
    *object = m->src;
  if (property_name)
    *property_name = g_value_get_string(mrw_structure_get_value(m->structure, "property-name"));
  // The value is null when the message was built without one, because looking up an absent field
  // returns null.
  if (value)
    *value = mrw_structure_get_value(m->structure, "property-value");
}

MrwMessage *mrw_message_new_property_notify(MrwObject *src, const gchar *name, GValue *value) {
  MrwStructure *s = mrw_structure_new("property-notify", "property-name", G_TYPE_STRING, name, nullptr);
  // The contents of the caller's value move into the structure, which leaves that value reset to
  // its uninitialised form.
  if (value != nullptr)
    mrw_structure_take_value(s, "property-value", value);
  return message_new(MRW_MESSAGE_PROPERTY_NOTIFY, src, s);
}

MrwMessage *mrw_message_new_element(MrwObject *src, MrwStructure *structure) {
  return message_new(MRW_MESSAGE_ELEMENT, src, structure);
}

// The names double as signal details in emit_message_signal, which registers them as static
// strings, so they must stay literals that are never freed.
const gchar *mrw_message_type_get_name(MrwMessageType type) {
  switch (type) {
  case MRW_MESSAGE_EOS:
    return "eos";
  case MRW_MESSAGE_ERROR:
    return "error";
  case MRW_MESSAGE_WARNING:
    return "warning";
  case MRW_MESSAGE_INFO:
    return "info";
  case MRW_MESSAGE_TAG:
    return "tag";
  case MRW_MESSAGE_BUFFERING:
    return "buffering";
  case MRW_MESSAGE_STATE_CHANGED:
    return "state-changed";
  case MRW_MESSAGE_ELEMENT:
    return "element";
  case MRW_MESSAGE_APPLICATION:
    return "application";
  case MRW_MESSAGE_REQUEST_STATE:
    return "request-state";
  case MRW_MESSAGE_PROGRESS:
    return "progress";
  case MRW_MESSAGE_PROPERTY_NOTIFY:
    return "property-notify";
  case MRW_MESSAGE_CLOCK_LOST:
    return "clock-lost";
  case MRW_MESSAGE_NEW_CLOCK:
    return "new-clock";
  case MRW_MESSAGE_LATENCY:
    return "latency";
  case MRW_MESSAGE_TOC:
    return "toc";
  case MRW_MESSAGE_HAVE_CONTEXT:
    return "have-context";
  default:
    return "unknown";
  }
}

static void parse_gerror(MrwMessage *m, MrwMessageType type, GError **error, gchar **debug) {
  // A message of another type logs a critical and leaves the out parameters untouched.
  g_return_if_fail(m->type == type);
  if (error)
    *error = m->error ? g_error_copy(m->error) : nullptr;
  if (debug)
    *debug = g_strdup(m->debug);
}

void mrw_message_parse_error(MrwMessage *m, GError **error, gchar **debug) {
  parse_gerror(m, MRW_MESSAGE_ERROR, error, debug);
}
void mrw_message_parse_warning(MrwMessage *m, GError **error, gchar **debug) {
  parse_gerror(m, MRW_MESSAGE_WARNING, error, debug);
}
void mrw_message_parse_info(MrwMessage *m, GError **error, gchar **debug) {
  parse_gerror(m, MRW_MESSAGE_INFO, error, debug);
}

void mrw_message_parse_state_changed(MrwMessage *m, MrwState *old_state, MrwState *new_state, MrwState *pending) {
  g_return_if_fail(m->type == MRW_MESSAGE_STATE_CHANGED);
  // Reads one enum field by name; the three names must match those written by
  // mrw_message_new_state_changed.
  auto get = [m](const char *field) {
    return static_cast<MrwState>(g_value_get_enum(mrw_structure_get_value(m->structure, field)));
  };
  if (old_state)
    *old_state = get("old-state");
  if (new_state)
    *new_state = get("new-state");
  if (pending)
    *pending = get("pending-state");
}

MrwMessage *mrw_message_new_error_with_details(MrwObject *src, const GError *error, const gchar *debug,
                                               MrwStructure *details) {
  MrwMessage *m = message_new_gerror(MRW_MESSAGE_ERROR, src, error, debug);
  // The message now owns the details and frees them with its other contents.
  m->details = details;
  return m;
}

// Hands out a borrowed pointer, null when no details were attached; warnings and infos are
// accepted too, so one caller can handle all three types.
void mrw_message_parse_error_details(MrwMessage *m, const MrwStructure **details) {
  g_return_if_fail(m->type == MRW_MESSAGE_ERROR || m->type == MRW_MESSAGE_WARNING || m->type == MRW_MESSAGE_INFO);
  if (details)
    *details = m->details;
}

MrwMessage *mrw_message_new_clock_lost(MrwObject *src, MrwClock *clock) {
  return message_new(MRW_MESSAGE_CLOCK_LOST, src,
                     mrw_structure_new("clock-lost", "clock", MRW_TYPE_CLOCK, clock, nullptr));
}

static MrwClock *message_clock(MrwMessage *m) {
  // No reference is added for the caller, so the clock is borrowed from the message; a caller that
  // keeps it must take its own reference.
  return MRW_CLOCK(g_value_get_object(mrw_structure_get_value(m->structure, "clock")));
}

void mrw_message_parse_clock_lost(MrwMessage *m, MrwClock **clock) {
  g_return_if_fail(m->type == MRW_MESSAGE_CLOCK_LOST);
  if (clock)
    *clock = message_clock(m);
}

MrwMessage *mrw_message_new_new_clock(MrwObject *src, MrwClock *clock) {
  return message_new(MRW_MESSAGE_NEW_CLOCK, src,
                     mrw_structure_new("new-clock", "clock", MRW_TYPE_CLOCK, clock, nullptr));
}

void mrw_message_parse_new_clock(MrwMessage *m, MrwClock **clock) {
  g_return_if_fail(m->type == MRW_MESSAGE_NEW_CLOCK);
  if (clock)
    *clock = message_clock(m);
}

MrwMessage *mrw_message_new_latency(MrwObject *src) { return message_new(MRW_MESSAGE_LATENCY, src, nullptr); }

MrwMessage *mrw_message_new_toc(MrwObject *src, MrwToc *toc, gboolean updated) {
  return message_new(MRW_MESSAGE_TOC, src,
                     mrw_structure_new("toc", "toc", MRW_TYPE_TOC, toc, "updated", G_TYPE_BOOLEAN, updated, nullptr));
}

void mrw_message_parse_toc(MrwMessage *m, MrwToc **toc, gboolean *updated) {
  g_return_if_fail(m->type == MRW_MESSAGE_TOC);
  // The boxed value is duplicated, so the caller has to release the result.
  if (toc)
    *toc = static_cast<MrwToc *>(g_value_dup_boxed(mrw_structure_get_value(m->structure, "toc")));
  if (updated)
    *updated = g_value_get_boolean(mrw_structure_get_value(m->structure, "updated"));
}

MrwMessage *mrw_message_new_have_context(MrwObject *src, MrwContext *context) {
  MrwMessage *m = message_new(MRW_MESSAGE_HAVE_CONTEXT, src,
                              mrw_structure_new("have-context", "context", MRW_TYPE_CONTEXT, context, nullptr));
  // The structure holds its own hold on the context by now, so dropping the passed reference makes
  // this call consume it.
  mrw_context_unref(context);
  return m;
}

void mrw_message_parse_have_context(MrwMessage *m, MrwContext **context) {
  g_return_if_fail(m->type == MRW_MESSAGE_HAVE_CONTEXT);
  if (context)
    *context = static_cast<MrwContext *>(g_value_dup_boxed(mrw_structure_get_value(m->structure, "context")));
}

/* ---- the bus ---- */

struct _MrwBus {
  MrwObject parent_instance;
  // Guards the queue, the three sync handler fields, the watch pointer and the flushing flag.
  GMutex lock;
  GCond cond;
  // Held by pointer because GObject allocates the instance as raw zeroed memory and runs no C++
  // constructors. The queue owns one reference to each message in it.
  std::deque<MrwMessage *> *queue;
  MrwBusSyncHandler sync_handler;
  gpointer sync_data;
  GDestroyNotify sync_notify;
  // Borrowed, without a reference; bus_source_finalize clears it when the source goes away.
  GSource *watch;
  // Counts the users of the signal watch, which share a single source.
  guint signal_watchers;
  bool flushing; // posted messages reach the sync handler only
};

G_DEFINE_TYPE(MrwBus, mrw_bus, MRW_TYPE_OBJECT)

static guint bus_message_signal = 0;

// An existing watch source holds a reference to the bus, so this runs only once that source is
// gone. Messages nobody took are released here.
static void mrw_bus_finalize(GObject *obj) {
  MrwBus *bus = MRW_BUS(obj);
  for (MrwMessage *m : *bus->queue)
    mrw_message_unref(m);
  delete bus->queue;
  if (bus->sync_notify)
    bus->sync_notify(bus->sync_data);
  g_mutex_clear(&bus->lock);
  g_cond_clear(&bus->cond);
  G_OBJECT_CLASS(mrw_bus_parent_class)->finalize(obj);
}

static void mrw_bus_class_init(MrwBusClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_bus_finalize;
  // The detailed flag lets a listener connect to one kind of message, such as "message::error", as
  // well as to all of them.
  bus_message_signal = g_signal_new("message", G_TYPE_FROM_CLASS(klass),
                                    static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED), 0, nullptr,
                                    nullptr, nullptr, G_TYPE_NONE, 1, MRW_TYPE_MESSAGE);
}

static void mrw_bus_init(MrwBus *bus) {
  g_mutex_init(&bus->lock);
  g_cond_init(&bus->cond);
  bus->queue = new std::deque<MrwMessage *>;
}

MrwBus *mrw_bus_new(void) { return MRW_BUS(g_object_new(MRW_TYPE_BUS, nullptr)); }

// Takes over the caller's reference to the message whatever the outcome. The result is FALSE only
// when the bus is flushing; a message dropped by the sync handler counts as delivered.
gboolean mrw_bus_post(MrwBus *bus, MrwMessage *message) {
  g_mutex_lock(&bus->lock);
  // Handler and data are copied as a pair under the lock, then called without it, so the handler
  // can itself use the bus without deadlocking. It runs on the posting thread.
  MrwBusSyncHandler handler = bus->sync_handler;
  gpointer data = bus->sync_data;
  g_mutex_unlock(&bus->lock);
  if (handler != nullptr && handler(bus, message, data) == MRW_BUS_DROP) {
    mrw_message_unref(message);
    return TRUE;
  }
  g_mutex_lock(&bus->lock);
  // Tested after the handler has run, which is why the handler still sees messages during a flush.
  if (bus->flushing) {
    g_mutex_unlock(&bus->lock);
    mrw_message_unref(message);
    return FALSE;
  }
  bus->queue->push_back(message);
  g_cond_broadcast(&bus->cond);
  // The extra reference keeps the source alive after the lock is released, until the wakeup is
  // done.
  GSource *watch = bus->watch ? g_source_ref(bus->watch) : nullptr;
  g_mutex_unlock(&bus->lock);
  if (watch != nullptr) {
    // The watch has no file descriptor or time limit of its own, so a main loop asleep in poll
    // would not notice the new message without this.
    g_main_context_wakeup(g_source_get_context(watch));
    g_source_unref(watch);
  }
  return TRUE;
}

void mrw_bus_set_flushing(MrwBus *bus, gboolean flushing) {
  std::deque<MrwMessage *> dropped;
  g_mutex_lock(&bus->lock);
  bus->flushing = flushing;
  // Swapping empties the queue in one step under the lock. Turning flushing off leaves the queue
  // as it is and lets new messages in again.
  if (flushing)
    dropped.swap(*bus->queue);
  g_mutex_unlock(&bus->lock);
  // Outside the lock: the last reference to a message's source may go with it.
  for (MrwMessage *m : dropped)
    mrw_message_unref(m);
}

// Returns the first message whose type is in the mask, with its reference passed to the caller, or
// null on timeout. Messages ahead of it that do not match are discarded, not put back.
MrwMessage *mrw_bus_timed_pop_filtered(MrwBus *bus, gint64 timeout, MrwMessageType types) {
  // The timeout is in nanoseconds and the monotonic clock in microseconds: 5000000 gives a
  // deadline 5000 microseconds ahead. A negative timeout waits without limit, and zero only looks
  // at what is queued.
  gint64 deadline = timeout < 0 ? -1 : g_get_monotonic_time() + timeout / 1000;
  g_mutex_lock(&bus->lock);
  MrwMessage *found = nullptr;
  for (;;) {
    while (!bus->queue->empty()) {
      MrwMessage *m = bus->queue->front();
      bus->queue->pop_front();
      if (m->type & types) {
        found = m;
        break;
      }
      mrw_message_unref(m);
    }
    if (found || timeout == 0)
      break;
    // A wakeup proves nothing by itself, since it may be spurious or another reader may have taken
    // the message, so the loop checks the queue again.
    if (deadline < 0)
      g_cond_wait(&bus->cond, &bus->lock);
    else if (!g_cond_wait_until(&bus->cond, &bus->lock, deadline))
      timeout = 0; // one last look at the queue
  }
  g_mutex_unlock(&bus->lock);
  return found;
}

// Blocks the calling thread like the timed pop and does not run a main loop meanwhile; unmatched
// messages are lost here too.
MrwMessage *mrw_bus_poll(MrwBus *bus, MrwMessageType types, gint64 timeout) {
  return mrw_bus_timed_pop_filtered(bus, timeout, types);
}

void mrw_bus_set_sync_handler(MrwBus *bus, MrwBusSyncHandler handler, gpointer user_data, GDestroyNotify notify) {
  g_mutex_lock(&bus->lock);
  GDestroyNotify old_notify = bus->sync_notify;
  gpointer old_data = bus->sync_data;
  bus->sync_handler = handler;
  bus->sync_data = user_data;
  bus->sync_notify = notify;
  g_mutex_unlock(&bus->lock);
  // The old data is released outside the lock, so its notify function may call back into the bus.
  if (old_notify)
    old_notify(old_data);
}

/* The watch source dispatches one queued message per iteration. */
struct BusSource {
  // Must stay the first member: GLib allocates and passes around a GSource pointer, which is cast
  // back to BusSource.
  GSource source;
  // An owned reference, released in bus_source_finalize.
  MrwBus *bus;
};

static gboolean bus_source_prepare(GSource *source, gint *timeout) {
  MrwBus *bus = reinterpret_cast<BusSource *>(source)->bus;
  *timeout = -1;
  g_mutex_lock(&bus->lock);
  // With the timeout set to -1 the loop may sleep indefinitely, so waking it is left to
  // mrw_bus_post.
  gboolean ready = !bus->queue->empty();
  g_mutex_unlock(&bus->lock);
  return ready;
}

static gboolean bus_source_check(GSource *source) {
  gint timeout;
  return bus_source_prepare(source, &timeout);
}

static gboolean bus_source_dispatch(GSource *source, GSourceFunc callback, gpointer user_data) {
  MrwBus *bus = reinterpret_cast<BusSource *>(source)->bus;
  // A zero timeout never blocks the main loop. Another reader may have emptied the queue since the
  // check, hence the null test.
  MrwMessage *m = mrw_bus_timed_pop_filtered(bus, 0, MRW_MESSAGE_ANY);
  if (m == nullptr)
    return G_SOURCE_CONTINUE;
  // The callback was stored under GLib's generic type and must be cast back to its real signature
  // before the call. A FALSE result, or no callback, removes the watch.
  gboolean keep =
      callback ? reinterpret_cast<MrwBusFunc>(reinterpret_cast<void (*)()>(callback))(bus, m, user_data) : FALSE;
  mrw_message_unref(m);
  return keep;
}

static void bus_source_finalize(GSource *source) {
  MrwBus *bus = reinterpret_cast<BusSource *>(source)->bus;
  g_mutex_lock(&bus->lock);
  if (bus->watch == source)
    bus->watch = nullptr;
  g_mutex_unlock(&bus->lock);
  // Comes after the unlock because this may be the last reference, and finalizing the bus clears
  // the mutex.
  g_object_unref(bus);
}

static GSourceFuncs bus_source_funcs = {bus_source_prepare,  bus_source_check, bus_source_dispatch,
                                        bus_source_finalize, nullptr,          nullptr};

guint mrw_bus_add_watch(MrwBus *bus, MrwBusFunc func, gpointer user_data) {
  g_mutex_lock(&bus->lock);
  // A bus has at most one watch. The test and the assignment below share one locked section, so
  // two threads cannot both install one; a refused call returns 0.
  if (bus->watch != nullptr) {
    g_mutex_unlock(&bus->lock);
    g_critical("bus already has a watch");
    return 0;
  }
  GSource *source = g_source_new(&bus_source_funcs, sizeof(BusSource));
  reinterpret_cast<BusSource *>(source)->bus = MRW_BUS(g_object_ref(bus));
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(func)), user_data, nullptr);
  bus->watch = source;
  g_mutex_unlock(&bus->lock);
  // The null context means the default main context, which holds its own reference, so the one
  // from creation can be dropped.
  guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}

gboolean mrw_bus_remove_watch(MrwBus *bus) {
  g_mutex_lock(&bus->lock);
  GSource *source = bus->watch ? g_source_ref(bus->watch) : nullptr;
  g_mutex_unlock(&bus->lock);
  if (source == nullptr)
    return FALSE;
  // Destroying and releasing happen without the lock because the last release runs
  // bus_source_finalize, which takes it. That function also clears the watch pointer, so a new
  // watch fits only after the old source is finalized.
  g_source_destroy(source);
  g_source_unref(source);
  return TRUE;
}

static gboolean emit_message_signal(MrwBus *bus, MrwMessage *message, gpointer) {
  const char *detail = mrw_message_type_get_name(message->type);
  // The type name becomes the detail, so an end-of-stream message is emitted as "message::eos".
  g_signal_emit(bus, bus_message_signal, g_quark_from_static_string(detail), message);
  return G_SOURCE_CONTINUE;
}

void mrw_bus_add_signal_watch(MrwBus *bus) {
  // Only the first user installs the source; later calls just raise the count and need a matching
  // removal.
  if (bus->signal_watchers++ == 0)
    mrw_bus_add_watch(bus, emit_message_signal, nullptr);
}

void mrw_bus_remove_signal_watch(MrwBus *bus) {
  // Surplus removals are ignored at zero, which keeps the unsigned count from wrapping.
  if (bus->signal_watchers > 0 && --bus->signal_watchers == 0)
    mrw_bus_remove_watch(bus);
}
