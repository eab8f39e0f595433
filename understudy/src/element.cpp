/* Elements with pads and the state machine, bins that hold elements, and pipelines with a bus. */
#include "private.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Class data lives beside the class structure, keyed by type, so that a subclass never
// writes into data that it inherited from its parent's class.
struct ClassData {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<MrwPadTemplate *> templates;
  GList *template_list = nullptr;
};

std::mutex class_data_lock;
std::unordered_map<GType, ClassData> &class_data_map() {
  static auto *map = new std::unordered_map<GType, ClassData>;
  return *map;
}

ClassData &class_data(MrwElementClass *klass) {
  std::lock_guard<std::mutex> hold(class_data_lock);
  return class_data_map()[G_TYPE_FROM_CLASS(klass)];
}

}  // namespace

void mrw_element_class_add_metadata(MrwElementClass *klass, const gchar *key, const gchar *value) {
  ClassData &data = class_data(klass);
  for (auto &kv : data.metadata)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  data.metadata.emplace_back(key, value);
}

void mrw_element_class_set_metadata(MrwElementClass *klass, const gchar *long_name,
                                    const gchar *classification, const gchar *description,
                                    const gchar *author) {
  mrw_element_class_add_metadata(klass, "long-name", long_name);
  mrw_element_class_add_metadata(klass, "klass", classification);
  mrw_element_class_add_metadata(klass, "description", description);
  mrw_element_class_add_metadata(klass, "author", author);
}

const gchar *mrw_element_class_get_metadata(MrwElementClass *klass, const gchar *key) {
  ClassData &data = class_data(klass);
  for (auto &kv : data.metadata)
    if (kv.first == key)
      return kv.second.c_str();
  return nullptr;
}

/* Keys in the order added; for the factory. */
std::vector<std::pair<std::string, std::string>> mrw_element_class_metadata_list(GType type) {
  std::lock_guard<std::mutex> hold(class_data_lock);
  auto it = class_data_map().find(type);
  return it == class_data_map().end() ? decltype(it->second.metadata){} : it->second.metadata;
}

void mrw_element_class_add_static_pad_template_with_type(MrwElementClass *klass,
                                                         const MrwStaticPadTemplate *templ,
                                                         GType pad_type) {
  g_autoptr(MrwCaps) caps = mrw_static_pad_template_get_caps(templ);
  MrwPadTemplate *t = mrw_pad_template_new_with_type(templ->name_template, templ->direction,
                                                     templ->presence, caps, pad_type);
  g_object_ref_sink(t);
  ClassData &data = class_data(klass);
  data.templates.push_back(t);
  data.template_list = g_list_append(data.template_list, t);
}

void mrw_element_class_add_static_pad_template(MrwElementClass *klass, const MrwStaticPadTemplate *templ) {
  mrw_element_class_add_static_pad_template_with_type(klass, templ, 0);
}

MrwPadTemplate *mrw_element_class_get_pad_template(MrwElementClass *klass, const gchar *name) {
  for (MrwPadTemplate *t : class_data(klass).templates)
    if (!strcmp(mrw_pad_template_get_name_template(t), name))
      return t;
  return nullptr;
}

GList *mrw_element_class_get_pad_template_list(MrwElementClass *klass) {
  return class_data(klass).template_list;
}

/* ---- elements ---- */

typedef struct {
  MrwState current;
  MrwState pending;
  MrwStateChangeReturn last_return;
  // A change that returned ASYNC stands at async_from, bound for async_to, until the element
  // commits it (or it is abandoned by a change back down).
  bool async_pending;
  MrwState async_from;
  MrwState async_to;
  GRecMutex state_lock;  // held through every change, so that a commit never runs inside one
  GMutex async_lock;     // guards the states above for readers; async_cond tells them of changes
  GCond async_cond;
  guint32 flags;
  GList *pads;
  MrwElementFactory *factory; /* not a reference: factories live as long as the registry */
} MrwElementPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwElement, mrw_element, MRW_TYPE_OBJECT)

enum { SIGNAL_PAD_ADDED, SIGNAL_PAD_REMOVED, SIGNAL_NO_MORE_PADS, N_ELEMENT_SIGNALS };
static guint element_signals[N_ELEMENT_SIGNALS];

static MrwElementPrivate *element_priv(MrwElement *e) {
  return static_cast<MrwElementPrivate *>(mrw_element_get_instance_private(e));
}

static MrwStateChangeReturn mrw_element_default_change_state(MrwElement *, MrwStateChange) {
  return MRW_STATE_CHANGE_SUCCESS;
}

static void mrw_element_dispose(GObject *obj) {
  MrwElementPrivate *priv = element_priv(MRW_ELEMENT(obj));
  if (priv->current > MRW_STATE_NULL)
    g_critical("element '%s' disposed in state %s; set it to NULL first",
               mrw_object_get_name(MRW_OBJECT(obj)), mrw_state_get_name(priv->current));
  for (GList *l = priv->pads; l; l = l->next) {
    MrwPad *pad = MRW_PAD(l->data);
    if (g_autoptr(MrwPad) peer = mrw_pad_get_peer(pad)) {
      if (mrw_pad_get_direction(pad) == MRW_PAD_SRC) mrw_pad_unlink(pad, peer);
      else mrw_pad_unlink(peer, pad);
    }
    mrw_object_set_parent(MRW_OBJECT(pad), nullptr);
    g_object_unref(pad);
  }
  g_clear_pointer(&priv->pads, g_list_free);
  G_OBJECT_CLASS(mrw_element_parent_class)->dispose(obj);
}

static gboolean mrw_element_default_send_event(MrwElement *e, MrwEvent *event);
static gboolean mrw_element_default_query_position(MrwElement *e, gint format, gint64 *cur);
static gboolean mrw_element_default_query_duration(MrwElement *e, gint format, gint64 *duration);

static void mrw_element_finalize(GObject *obj) {
  MrwElementPrivate *priv = element_priv(MRW_ELEMENT(obj));
  g_rec_mutex_clear(&priv->state_lock);
  g_mutex_clear(&priv->async_lock);
  g_cond_clear(&priv->async_cond);
  G_OBJECT_CLASS(mrw_element_parent_class)->finalize(obj);
}

static void mrw_element_class_init(MrwElementClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = mrw_element_dispose;
  G_OBJECT_CLASS(klass)->finalize = mrw_element_finalize;
  klass->change_state = mrw_element_default_change_state;
  klass->send_event = mrw_element_default_send_event;
  klass->query_position = mrw_element_default_query_position;
  klass->query_duration = mrw_element_default_query_duration;
  GType type = G_TYPE_FROM_CLASS(klass);
  element_signals[SIGNAL_PAD_ADDED] = g_signal_new("pad-added", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                   nullptr, nullptr, G_TYPE_NONE, 1, MRW_TYPE_PAD);
  element_signals[SIGNAL_PAD_REMOVED] = g_signal_new("pad-removed", type, G_SIGNAL_RUN_LAST, 0, nullptr,
                                                     nullptr, nullptr, G_TYPE_NONE, 1, MRW_TYPE_PAD);
  element_signals[SIGNAL_NO_MORE_PADS] = g_signal_new("no-more-pads", type, G_SIGNAL_RUN_LAST, 0,
                                                      nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void mrw_element_init(MrwElement *e) {
  MrwElementPrivate *priv = element_priv(e);
  g_rec_mutex_init(&priv->state_lock);
  g_mutex_init(&priv->async_lock);
  g_cond_init(&priv->async_cond);
  priv->current = MRW_STATE_NULL;
  priv->pending = MRW_STATE_VOID_PENDING;
  priv->last_return = MRW_STATE_CHANGE_SUCCESS;
}

guint32 mrw_element_get_flags(MrwElement *e) { return element_priv(e)->flags; }
void mrw_element_set_flags(MrwElement *e, guint32 flags) { element_priv(e)->flags |= flags; }
void mrw_element_unset_flags(MrwElement *e, guint32 flags) { element_priv(e)->flags &= ~flags; }

void mrw_element_set_provided_clock(MrwElement *e, MrwClock *clock) {
  if (clock != nullptr) {
    g_object_set_data_full(G_OBJECT(e), "mrw-provided-clock", g_object_ref(clock), g_object_unref);
    mrw_element_set_flags(e, MRW_ELEMENT_FLAG_PROVIDE_CLOCK);
  } else {
    g_object_set_data(G_OBJECT(e), "mrw-provided-clock", nullptr);
  }
}

MrwClock *mrw_element_provide_clock(MrwElement *e) {
  auto *clock = static_cast<MrwClock *>(g_object_get_data(G_OBJECT(e), "mrw-provided-clock"));
  return clock ? MRW_CLOCK(g_object_ref(clock)) : nullptr;
}
void mrw_element_set_factory(MrwElement *e, MrwElementFactory *factory) { element_priv(e)->factory = factory; }
MrwElementFactory *mrw_element_get_factory(MrwElement *e) { return element_priv(e)->factory; }

gboolean mrw_element_add_pad(MrwElement *e, MrwPad *pad) {
  MrwElementPrivate *priv = element_priv(e);
  const gchar *name = mrw_object_get_name(MRW_OBJECT(pad));
  for (GList *l = priv->pads; l; l = l->next)
    if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(l->data)), name))
      return FALSE;
  if (mrw_object_get_parent(MRW_OBJECT(pad)) != nullptr)
    return FALSE;
  g_object_ref_sink(pad);
  mrw_object_set_parent(MRW_OBJECT(pad), MRW_OBJECT(e));
  priv->pads = g_list_append(priv->pads, pad);
  g_signal_emit(e, element_signals[SIGNAL_PAD_ADDED], 0, pad);
  return TRUE;
}

gboolean mrw_element_remove_pad(MrwElement *e, MrwPad *pad) {
  MrwElementPrivate *priv = element_priv(e);
  if (!g_list_find(priv->pads, pad))
    return FALSE;
  priv->pads = g_list_remove(priv->pads, pad);
  g_signal_emit(e, element_signals[SIGNAL_PAD_REMOVED], 0, pad);
  mrw_object_set_parent(MRW_OBJECT(pad), nullptr);
  g_object_unref(pad);
  return TRUE;
}

void mrw_element_no_more_pads(MrwElement *e) { g_signal_emit(e, element_signals[SIGNAL_NO_MORE_PADS], 0); }

const GList *mrw_element_get_pads(MrwElement *e) { return element_priv(e)->pads; }

MrwPad *mrw_element_get_static_pad(MrwElement *e, const gchar *name) {
  for (GList *l = element_priv(e)->pads; l; l = l->next)
    if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(l->data)), name))
      return MRW_PAD(g_object_ref(l->data));
  return nullptr;
}

MrwPad *mrw_element_request_pad_simple(MrwElement *e, const gchar *name) {
  MrwElementClass *klass = MRW_ELEMENT_GET_CLASS(e);
  if (klass->request_new_pad == nullptr)
    return nullptr;
  for (GList *l = mrw_element_class_get_pad_template_list(klass); l; l = l->next) {
    MrwPadTemplate *t = MRW_PAD_TEMPLATE(l->data);
    if (mrw_pad_template_get_presence(t) != MRW_PAD_REQUEST)
      continue;
    if (name == nullptr || !strcmp(name, mrw_pad_template_get_name_template(t)) ||
        g_str_has_prefix(name, std::string(mrw_pad_template_get_name_template(t)).substr(0, 3).c_str()))
      if (MrwPad *pad = klass->request_new_pad(e, t, name))
        return MRW_PAD(g_object_ref(pad));
  }
  return nullptr;
}

static bool mrw_element_has_pad_named(MrwElement *e, const gchar *name) {
  for (GList *l = element_priv(e)->pads; l; l = l->next)
    if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(l->data)), name))
      return true;
  return false;
}

static MrwPad *own_free_pad(MrwElement *e, MrwPadDirection direction) {
  for (GList *l = element_priv(e)->pads; l; l = l->next) {
    MrwPad *pad = MRW_PAD(l->data);
    g_autoptr(MrwPad) peer = mrw_pad_get_peer(pad);
    if (mrw_pad_get_direction(pad) == direction && peer == nullptr)
      return MRW_PAD(g_object_ref(pad));
  }
  return nullptr;
}

// A bin links through a ghost pad for the first unlinked pad of that direction inside it (of an
// inner bin too, which gets a ghost pad of its own for it).
static MrwPad *ghost_free_pad(MrwBin *bin, MrwPadDirection direction) {
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next) {
    MrwElement *child = MRW_ELEMENT(l->data);
    g_autoptr(MrwPad) inner = own_free_pad(child, direction);
    if (inner == nullptr && MRW_IS_BIN(child))
      inner = ghost_free_pad(MRW_BIN(child), direction);
    if (inner == nullptr)
      continue;
    const gchar *base = mrw_object_get_name(MRW_OBJECT(inner));
    g_autofree gchar *name = g_strdup(base);
    for (guint n = 0; mrw_element_has_pad_named(MRW_ELEMENT(bin), name); ++n) {
      g_free(name);
      name = g_strdup_printf("%s_%u", base, n);
    }
    MrwPad *ghost = mrw_ghost_pad_new(name, inner);
    mrw_element_add_pad(MRW_ELEMENT(bin), ghost);
    return MRW_PAD(g_object_ref(ghost));
  }
  return nullptr;
}

static MrwPad *free_pad(MrwElement *e, MrwPadDirection direction) {
  if (MrwPad *pad = own_free_pad(e, direction))
    return pad;
  if (MRW_IS_BIN(e))
    return ghost_free_pad(MRW_BIN(e), direction);
  MrwElementClass *klass = MRW_ELEMENT_GET_CLASS(e);
  if (klass->request_new_pad == nullptr)
    return nullptr;
  for (GList *l = mrw_element_class_get_pad_template_list(klass); l; l = l->next) {
    MrwPadTemplate *t = MRW_PAD_TEMPLATE(l->data);
    if (mrw_pad_template_get_presence(t) == MRW_PAD_REQUEST && mrw_pad_template_get_direction(t) == direction)
      if (MrwPad *pad = klass->request_new_pad(e, t, nullptr))
        return MRW_PAD(g_object_ref(pad));
  }
  return nullptr;
}

gboolean mrw_element_link(MrwElement *src, MrwElement *sink) {
  g_autoptr(MrwPad) s = free_pad(src, MRW_PAD_SRC);
  g_autoptr(MrwPad) k = free_pad(sink, MRW_PAD_SINK);
  return s && k && mrw_pad_link(s, k);
}

gboolean mrw_element_link_many(MrwElement *first, MrwElement *second, ...) {
  va_list args;
  va_start(args, second);
  gboolean ok = TRUE;
  while (second != nullptr && ok) {
    ok = mrw_element_link(first, second);
    first = second;
    second = va_arg(args, MrwElement *);
  }
  va_end(args);
  return ok;
}

static void set_states(MrwElementPrivate *priv, MrwState current, MrwState pending, MrwStateChangeReturn last) {
  g_mutex_lock(&priv->async_lock);
  priv->current = current;
  priv->pending = pending;
  priv->last_return = last;
  g_cond_broadcast(&priv->async_cond);
  g_mutex_unlock(&priv->async_lock);
}

static MrwStateChangeReturn set_state_locked(MrwElement *e, MrwState state) {
  MrwElementPrivate *priv = element_priv(e);
  MrwElementClass *klass = MRW_ELEMENT_GET_CLASS(e);
  if (priv->async_pending) {
    // Still on its way up: a higher goal waits for the commit; a lower one gives the change up
    // from where the element really stands.
    if (state >= priv->async_to) {
      // A change whose stream already failed will not complete.
      if (priv->last_return == MRW_STATE_CHANGE_FAILURE)
        return MRW_STATE_CHANGE_FAILURE;
      set_states(priv, priv->current, state, MRW_STATE_CHANGE_ASYNC);
      return MRW_STATE_CHANGE_ASYNC;
    }
    priv->async_pending = false;
    set_states(priv, priv->async_to, state, MRW_STATE_CHANGE_SUCCESS);
  }
  MrwStateChangeReturn result = MRW_STATE_CHANGE_SUCCESS;
  while (priv->current != state) {
    MrwState from = priv->current;
    MrwState next = static_cast<MrwState>(from < state ? from + 1 : from - 1);
    set_states(priv, from, state, priv->last_return);
    auto transition = static_cast<MrwStateChange>((from << 3) | next);
    MrwStateChangeReturn ret = klass->change_state(e, transition);
    if (ret == MRW_STATE_CHANGE_FAILURE) {
      set_states(priv, from, MRW_STATE_VOID_PENDING, MRW_STATE_CHANGE_FAILURE);
      return MRW_STATE_CHANGE_FAILURE;
    }
    if (ret == MRW_STATE_CHANGE_ASYNC) {
      priv->async_pending = true;
      priv->async_from = from;
      priv->async_to = next;
      set_states(priv, from, state, MRW_STATE_CHANGE_ASYNC);
      return MRW_STATE_CHANGE_ASYNC;
    }
    if (ret == MRW_STATE_CHANGE_NO_PREROLL)
      result = ret;
    MrwState pending = next == state ? MRW_STATE_VOID_PENDING : state;
    set_states(priv, next, pending, priv->last_return);
    mrw_element_post_message(e, mrw_message_new_state_changed(MRW_OBJECT(e), from, next, pending));
  }
  set_states(priv, priv->current, MRW_STATE_VOID_PENDING, result);
  return result;
}

MrwStateChangeReturn mrw_element_set_state(MrwElement *e, MrwState state) {
  g_return_val_if_fail(state >= MRW_STATE_NULL && state <= MRW_STATE_PLAYING, MRW_STATE_CHANGE_FAILURE);
  MrwElementPrivate *priv = element_priv(e);
  g_rec_mutex_lock(&priv->state_lock);
  MrwStateChangeReturn ret = set_state_locked(e, state);
  g_rec_mutex_unlock(&priv->state_lock);
  return ret;
}

// The state lock for a thread other than the one changing states: it waits for a change in
// progress to return; false when give_up was set meanwhile (the change may be waiting for it).
static bool lock_state_from_aside(MrwElementPrivate *priv, const gint *give_up) {
  while (!g_rec_mutex_trylock(&priv->state_lock)) {
    if (give_up != nullptr && g_atomic_int_get(give_up))
      return false;
    g_usleep(1000);
  }
  return true;
}

gboolean mrw_element_continue_state(MrwElement *e, const gint *give_up) {
  MrwElementPrivate *priv = element_priv(e);
  // A change in progress on another thread may be the one that abandons this commit.
  if (!lock_state_from_aside(priv, give_up))
    return FALSE;
  gboolean committed = priv->async_pending;
  if (committed) {
    priv->async_pending = false;
    MrwState from = priv->async_from, reached = priv->async_to, goal = priv->pending;
    MrwState pending = goal == reached ? MRW_STATE_VOID_PENDING : goal;
    // Waiters wait on while the element goes further.
    set_states(priv, reached, pending, pending != MRW_STATE_VOID_PENDING ? MRW_STATE_CHANGE_ASYNC
                                                                         : MRW_STATE_CHANGE_SUCCESS);
    mrw_element_post_message(e, mrw_message_new_state_changed(MRW_OBJECT(e), from, reached, pending));
    if (pending != MRW_STATE_VOID_PENDING)
      set_state_locked(e, goal);
  }
  g_rec_mutex_unlock(&priv->state_lock);
  return committed;
}

void mrw_element_abort_state(MrwElement *e, const gint *give_up) {
  MrwElementPrivate *priv = element_priv(e);
  // The stream can fail before the change that started it has returned ASYNC; the failure
  // waits for that, or it would find no change to fail and the waiters would wait for ever.
  if (!lock_state_from_aside(priv, give_up))
    return;
  g_mutex_lock(&priv->async_lock);
  if (priv->async_pending) {
    priv->last_return = MRW_STATE_CHANGE_FAILURE;
    g_cond_broadcast(&priv->async_cond);
  }
  g_mutex_unlock(&priv->async_lock);
  g_rec_mutex_unlock(&priv->state_lock);
}

MrwStateChangeReturn mrw_element_get_state(MrwElement *e, MrwState *state, MrwState *pending, guint64 timeout) {
  MrwElementPrivate *priv = element_priv(e);
  g_mutex_lock(&priv->async_lock);
  gint64 deadline = timeout == MRW_CLOCK_TIME_NONE ? G_MAXINT64 : g_get_monotonic_time() + (gint64)(timeout / 1000);
  while (priv->last_return == MRW_STATE_CHANGE_ASYNC) {
    if (timeout == MRW_CLOCK_TIME_NONE)
      g_cond_wait(&priv->async_cond, &priv->async_lock);
    else if (!g_cond_wait_until(&priv->async_cond, &priv->async_lock, deadline))
      break;
  }
  if (state) *state = priv->current;
  if (pending) *pending = priv->pending;
  MrwStateChangeReturn ret = priv->last_return;
  g_mutex_unlock(&priv->async_lock);
  return ret;
}

MrwBus *mrw_element_get_bus(MrwElement *e) {
  for (MrwObject *o = MRW_OBJECT(e); o != nullptr; o = mrw_object_get_parent(o))
    if (MRW_IS_PIPELINE(o))
      return mrw_pipeline_get_bus(MRW_PIPELINE(o));
  return nullptr;
}

static void on_deep_notify(MrwObject *, MrwObject *origin, GParamSpec *pspec, gpointer data) {
  auto *element = static_cast<MrwElement *>(data);
  GValue *value = nullptr;
  if (g_object_get_data(G_OBJECT(element), "mrw-notify-values") != nullptr && (pspec->flags & G_PARAM_READABLE)) {
    value = g_new0(GValue, 1);
    g_value_init(value, pspec->value_type);
    g_object_get_property(G_OBJECT(origin), pspec->name, value);
  }
  mrw_element_post_message(element, mrw_message_new_property_notify(origin, pspec->name, value));
  g_free(value);
}

gulong mrw_element_add_property_deep_notify_watch(MrwElement *e, const gchar *property_name, gboolean include_value) {
  g_autofree gchar *signal = property_name ? g_strconcat("deep-notify::", property_name, nullptr)
                                           : g_strdup("deep-notify");
  if (include_value)
    g_object_set_data(G_OBJECT(e), "mrw-notify-values", GINT_TO_POINTER(1));
  return g_signal_connect(e, signal, G_CALLBACK(on_deep_notify), e);
}

void mrw_element_remove_property_notify_watch(MrwElement *e, gulong watch_id) {
  g_signal_handler_disconnect(e, watch_id);
}

gboolean mrw_element_post_message(MrwElement *e, MrwMessage *message) {
  g_autoptr(MrwBus) bus = mrw_element_get_bus(e);
  if (bus == nullptr) {
    mrw_message_unref(message);
    return FALSE;
  }
  return mrw_bus_post(bus, message);
}

void mrw_element_post_error(MrwElement *e, GQuark domain, gint code, const gchar *debug,
                            const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_autoptr(GError) error = g_error_new_literal(domain, code, text);
  MRW_ERROR_OBJECT(e, "posting error: %s (%s)", text, debug ? debug : "");
  mrw_element_post_message(e, mrw_message_new_error(MRW_OBJECT(e), error, debug));
}

/* ---- bins ---- */

typedef struct {
  GList *children;
} MrwBinPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwBin, mrw_bin, MRW_TYPE_ELEMENT)

static MrwBinPrivate *bin_priv(MrwBin *b) { return static_cast<MrwBinPrivate *>(mrw_bin_get_instance_private(b)); }

static MrwStateChangeReturn mrw_bin_change_state(MrwElement *e, MrwStateChange transition) {
  auto next = static_cast<MrwState>(transition & 7);
  // Sinks first, then the rest from the last added back, so data has somewhere to go.
  std::vector<MrwElement *> order;
  for (GList *l = bin_priv(MRW_BIN(e))->children; l; l = l->next)
    if (mrw_element_get_flags(MRW_ELEMENT(l->data)) & MRW_ELEMENT_FLAG_SINK)
      order.push_back(MRW_ELEMENT(l->data));
  for (GList *l = g_list_last(bin_priv(MRW_BIN(e))->children); l; l = l->prev)
    if (!(mrw_element_get_flags(MRW_ELEMENT(l->data)) & MRW_ELEMENT_FLAG_SINK))
      order.push_back(MRW_ELEMENT(l->data));
  auto from = static_cast<MrwState>(transition >> 3);
  MrwStateChangeReturn result = MRW_STATE_CHANGE_SUCCESS;
  for (size_t i = 0; i < order.size(); ++i) {
    MrwStateChangeReturn ret = mrw_element_set_state(order[i], next);
    if (ret == MRW_STATE_CHANGE_FAILURE && next > from) {
      // Children that already moved go back, so the bin and its children agree again.
      for (size_t j = 0; j < i; ++j)
        mrw_element_set_state(order[j], from);
      return MRW_STATE_CHANGE_FAILURE;
    }
    if (ret == MRW_STATE_CHANGE_NO_PREROLL)
      result = ret;
  }
  MrwStateChangeReturn own = MRW_ELEMENT_CLASS(mrw_bin_parent_class)->change_state(e, transition);
  return own == MRW_STATE_CHANGE_FAILURE ? own : result;
}

static void mrw_bin_dispose(GObject *obj) {
  MrwBinPrivate *priv = bin_priv(MRW_BIN(obj));
  for (GList *l = priv->children; l; l = l->next) {
    mrw_object_set_parent(MRW_OBJECT(l->data), nullptr);
    g_object_unref(l->data);
  }
  g_clear_pointer(&priv->children, g_list_free);
  G_OBJECT_CLASS(mrw_bin_parent_class)->dispose(obj);
}

static void mrw_bin_class_init(MrwBinClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = mrw_bin_dispose;
  MRW_ELEMENT_CLASS(klass)->change_state = mrw_bin_change_state;
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Generic bin", "Generic/Bin",
                                 "Simple container object", "The Morwen developers");
}

static void mrw_bin_init(MrwBin *) {}

MrwElement *mrw_bin_new(const gchar *name) {
  return MRW_ELEMENT(g_object_new(MRW_TYPE_BIN, "name", name, nullptr));
}

gboolean mrw_bin_add(MrwBin *bin, MrwElement *element) {
  g_return_val_if_fail(MRW_IS_ELEMENT(element), FALSE);
  MrwBinPrivate *priv = bin_priv(bin);
  if (mrw_object_get_parent(MRW_OBJECT(element)) != nullptr || MRW_ELEMENT(bin) == element)
    return FALSE;
  const gchar *name = mrw_object_get_name(MRW_OBJECT(element));
  for (GList *l = priv->children; l; l = l->next)
    if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(l->data)), name))
      return FALSE;
  g_object_ref_sink(element);
  mrw_object_set_parent(MRW_OBJECT(element), MRW_OBJECT(bin));
  priv->children = g_list_append(priv->children, element);
  return TRUE;
}

void mrw_bin_add_many(MrwBin *bin, MrwElement *first, ...) {
  va_list args;
  va_start(args, first);
  for (MrwElement *e = first; e != nullptr; e = va_arg(args, MrwElement *))
    mrw_bin_add(bin, e);
  va_end(args);
}

gboolean mrw_bin_remove(MrwBin *bin, MrwElement *element) {
  MrwBinPrivate *priv = bin_priv(bin);
  if (!g_list_find(priv->children, element))
    return FALSE;
  priv->children = g_list_remove(priv->children, element);
  mrw_object_set_parent(MRW_OBJECT(element), nullptr);
  g_object_unref(element);
  return TRUE;
}

const GList *mrw_bin_get_children(MrwBin *bin) { return bin_priv(bin)->children; }

MrwElement *mrw_bin_get_by_name(MrwBin *bin, const gchar *name) {
  for (GList *l = bin_priv(bin)->children; l; l = l->next)
    if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(l->data)), name))
      return MRW_ELEMENT(g_object_ref(l->data));
  return nullptr;
}

/* ---- pipelines ---- */

namespace {

struct SourceRun {
  MrwElement *element;  // borrowed: the pipeline holds its children while it streams
  MrwPad *pad;
  guint64 offset = 0;
  bool done = false;
  bool reached_sink = false;  // a block of it got to a sink: it prerolled
  bool timed = false;    // the source times its buffers
  guint64 end_time = 0;  // end of the last timed buffer that went downstream
};

}  // namespace

struct MrwPipelinePrivate {
  MrwBus *bus;
  std::vector<SourceRun> *sources;  // filled when PAUSED is reached, cleared at READY
  GThread *thread;
  gint stop;
  gint eos_requested;
  bool prerolling;       // sources run until each has data in a sink, then PAUSED completes
  bool playing;          // sources run freely; guarded by time_lock as the two around it
  bool eos_posted;       // the end of every stream went to the bus in this PLAYING stretch
  gint64 running_base;   // nanoseconds spent in PLAYING before the current stretch
  gint64 playing_since;  // monotonic nanoseconds, -1 outside PLAYING
  GMutex time_lock;      // also guards the times of the sources and the clock below
  GCond time_cond;       // wakes sinks waiting on the clock when streaming stops
  MrwClock *clock;       // chosen when PLAYING starts; NULL: none
  bool clock_chosen;     // a choice was made (and announced) before
  bool sync;             // an element waits on the clock
  guint64 base_time;     // clock time at which the running time was 0
};

G_DEFINE_TYPE_WITH_PRIVATE(MrwPipeline, mrw_pipeline, MRW_TYPE_BIN)

static MrwPipelinePrivate *pipeline_priv(MrwPipeline *p) {
  return static_cast<MrwPipelinePrivate *>(mrw_pipeline_get_instance_private(p));
}

static void collect_sources(MrwBin *bin, std::vector<SourceRun> &out) {
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next) {
    MrwElement *child = MRW_ELEMENT(l->data);
    if (MRW_IS_BIN(child)) {
      collect_sources(MRW_BIN(child), out);
      continue;
    }
    if (!(mrw_element_get_flags(child) & MRW_ELEMENT_FLAG_SOURCE))
      continue;
    for (const GList *p = mrw_element_get_pads(child); p; p = p->next) {
      MrwPad *pad = MRW_PAD(p->data);
      // Unlinked pads take part too: their data has nowhere to go, which is an error.
      if (mrw_pad_get_direction(pad) == MRW_PAD_SRC && mrw_pad_has_getrange(pad))
        out.push_back({child, pad});
    }
  }
}

static const gchar *flow_name(MrwFlowReturn flow) {
  switch (flow) {
    case MRW_FLOW_NOT_LINKED: return "not-linked";
    case MRW_FLOW_NOT_NEGOTIATED: return "not-negotiated";
    case MRW_FLOW_ERROR: return "error";
    default: return "unknown";
  }
}

static thread_local SourceRun *serving_run = nullptr;

void mrw_pipeline_note_sink_data(void) {
  if (serving_run != nullptr)
    serving_run->reached_sink = true;
}

// One block of the run's stream downstream, or the end of it; false when the stream failed
// (with an error on the bus).
static bool serve_block(MrwPipelinePrivate *priv, SourceRun &run, bool end_now) {
  serving_run = &run;
  MrwFlowReturn flow = MRW_FLOW_EOS;
  if (!end_now) {
    guint blocksize = 4096;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(run.element), "blocksize"))
      g_object_get(run.element, "blocksize", &blocksize, nullptr);
    GBytes *buffer = nullptr;
    flow = mrw_pad_get_range_own(run.pad, run.offset, MAX(blocksize, 1u), &buffer);
    if (flow == MRW_FLOW_OK && buffer != nullptr && g_bytes_get_size(buffer) > 0) {
      run.offset += g_bytes_get_size(buffer);
      guint64 pts = 0, duration = 0;
      bool timed = mrw_buffer_get_times(buffer, &pts, &duration) && pts != MRW_CLOCK_TIME_NONE;
      flow = mrw_pad_push(run.pad, buffer);
      if (timed) {
        g_mutex_lock(&priv->time_lock);
        run.timed = true;
        run.end_time = pts + (duration != MRW_CLOCK_TIME_NONE ? duration : 0);
        g_mutex_unlock(&priv->time_lock);
      }
    } else if (flow == MRW_FLOW_OK) {
      flow = MRW_FLOW_EOS;  // an empty block ends the stream
    }
    if (buffer != nullptr)
      g_bytes_unref(buffer);
  }
  if (flow == MRW_FLOW_EOS) {
    // Elements that hold data (a type finder still looking) hand it on at the end.
    run.done = true;
    flow = mrw_pad_push_eos(run.pad);
    if (flow == MRW_FLOW_EOS)
      flow = MRW_FLOW_OK;
  }
  serving_run = nullptr;
  if (flow == MRW_FLOW_OK)
    return true;
  // MRW_FLOW_ERROR means the failing element posted its error already.
  if (flow != MRW_FLOW_ERROR) {
    g_autofree gchar *debug = g_strdup_printf("streaming stopped, reason %s (%d)", flow_name(flow), flow);
    mrw_element_post_error(run.element, MRW_STREAM_ERROR, MRW_STREAM_ERROR_FAILED, debug,
                           "Internal data stream error.");
  }
  return false;
}

// Runs from PAUSED to READY. While prerolling it serves the sources whose data has not reached a
// sink yet and then completes PAUSED; in PLAYING it serves every source in turn and posts the end
// of stream when all have ended; otherwise it waits.
static gpointer streaming_thread(gpointer data) {
  MrwPipeline *pipeline = MRW_PIPELINE(data);
  MrwPipelinePrivate *priv = pipeline_priv(pipeline);
  for (;;) {
    g_mutex_lock(&priv->time_lock);
    for (;;) {
      if (g_atomic_int_get(&priv->stop)) {
        g_mutex_unlock(&priv->time_lock);
        return nullptr;
      }
      bool all_done = true, all_prerolled = true;
      for (const SourceRun &run : *priv->sources) {
        all_done = all_done && run.done;
        all_prerolled = all_prerolled && (run.done || run.reached_sink);
      }
      if (priv->prerolling && !all_prerolled)
        break;
      if (priv->prerolling) {
        priv->prerolling = false;
        g_mutex_unlock(&priv->time_lock);
        mrw_element_continue_state(MRW_ELEMENT(pipeline), &priv->stop);
        g_mutex_lock(&priv->time_lock);
        continue;
      }
      if (priv->playing && !all_done)
        break;
      if (priv->playing && !priv->eos_posted) {
        // Sinks that keep time play the last buffer out before the end is announced.
        priv->eos_posted = true;
        guint64 end = 0;
        for (const SourceRun &run : *priv->sources)
          end = MAX(end, run.end_time);
        bool sync = priv->sync;
        g_mutex_unlock(&priv->time_lock);
        if (!sync || mrw_element_wait_running_time(MRW_ELEMENT(pipeline), end))
          mrw_element_post_message(MRW_ELEMENT(pipeline), mrw_message_new_eos(MRW_OBJECT(pipeline)));
        g_mutex_lock(&priv->time_lock);
        continue;
      }
      g_cond_wait(&priv->time_cond, &priv->time_lock);
    }
    bool prerolling = priv->prerolling;
    g_mutex_unlock(&priv->time_lock);
    for (SourceRun &run : *priv->sources) {
      if (g_atomic_int_get(&priv->stop))
        return nullptr;
      if (run.done || (prerolling && run.reached_sink))
        continue;
      // An end of stream asked for ends each stream at its next block.
      if (!serve_block(priv, run, g_atomic_int_get(&priv->eos_requested))) {
        if (prerolling)
          mrw_element_abort_state(MRW_ELEMENT(pipeline), &priv->stop);
        return nullptr;
      }
    }
  }
}

static void stop_streaming(MrwPipelinePrivate *priv) {
  if (priv->thread == nullptr)
    return;
  g_mutex_lock(&priv->time_lock);
  g_atomic_int_set(&priv->stop, 1);
  g_cond_broadcast(&priv->time_cond);
  g_mutex_unlock(&priv->time_lock);
  // Stopped from its own thread (a bus handler there), it ends when it returns.
  if (priv->thread == g_thread_self())
    g_thread_unref(priv->thread);
  else
    g_thread_join(priv->thread);
  priv->thread = nullptr;
}

// What is inside a bin: a clock one of its elements provides (the first found, sinks first
// as for state changes), and whether any element needs a clock.
static void find_clock(MrwBin *bin, MrwClock **provided, bool *required) {
  std::vector<MrwElement *> order;
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next)
    if (mrw_element_get_flags(MRW_ELEMENT(l->data)) & MRW_ELEMENT_FLAG_SINK)
      order.push_back(MRW_ELEMENT(l->data));
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next)
    if (!(mrw_element_get_flags(MRW_ELEMENT(l->data)) & MRW_ELEMENT_FLAG_SINK))
      order.push_back(MRW_ELEMENT(l->data));
  for (MrwElement *child : order) {
    if (*provided == nullptr)
      *provided = mrw_element_provide_clock(child);
    if (mrw_element_get_flags(child) & MRW_ELEMENT_FLAG_REQUIRE_CLOCK)
      *required = true;
    if (MRW_IS_BIN(child))
      find_clock(MRW_BIN(child), provided, required);
  }
}

// Chooses the clock for the coming PLAYING stretch and sets the base time so that the
// running time goes on from where the last stretch ended.
static void choose_clock(MrwElement *e, MrwPipelinePrivate *priv) {
  MrwClock *provided = nullptr;
  bool required = false;
  find_clock(MRW_BIN(e), &provided, &required);
  MrwClock *chosen = provided ? provided : required ? mrw_system_clock_obtain() : nullptr;
  g_mutex_lock(&priv->time_lock);
  bool changed = chosen != priv->clock && (chosen != nullptr || priv->clock_chosen);
  MrwClock *old = priv->clock;
  priv->clock = chosen;
  priv->clock_chosen = priv->clock_chosen || chosen != nullptr;
  priv->sync = required;
  priv->base_time = chosen ? mrw_clock_get_time(chosen) - priv->running_base : 0;
  g_mutex_unlock(&priv->time_lock);
  if (old != nullptr)
    g_object_unref(old);
  if (changed)
    mrw_element_post_message(e, mrw_message_new_new_clock(MRW_OBJECT(e), chosen));
}

gboolean mrw_element_wait_running_time(MrwElement *e, guint64 running_time) {
  MrwPipeline *p = nullptr;
  for (MrwObject *o = MRW_OBJECT(e); o != nullptr; o = mrw_object_get_parent(o))
    if (MRW_IS_PIPELINE(o))
      p = MRW_PIPELINE(o);
  if (p == nullptr)
    return TRUE;
  MrwPipelinePrivate *priv = pipeline_priv(p);
  g_mutex_lock(&priv->time_lock);
  // The buffer a sink prerolls with is taken at once; later ones wait while the pipeline pauses.
  while (!g_atomic_int_get(&priv->stop) && !priv->prerolling) {
    if (!priv->playing) {
      g_cond_wait(&priv->time_cond, &priv->time_lock);
      continue;
    }
    if (priv->clock == nullptr)
      break;
    guint64 now = mrw_clock_get_time(priv->clock), target = priv->base_time + running_time;
    if (now >= target)
      break;
    g_cond_wait_until(&priv->time_cond, &priv->time_lock, g_get_monotonic_time() + (gint64)((target - now) / 1000) + 1);
  }
  gboolean going = !g_atomic_int_get(&priv->stop);
  g_mutex_unlock(&priv->time_lock);
  return going;
}

static MrwStateChangeReturn mrw_pipeline_change_state(MrwElement *e, MrwStateChange transition) {
  MrwPipelinePrivate *priv = pipeline_priv(MRW_PIPELINE(e));
  // Before the elements play, so that they start on the clock (and may give up their own).
  if (transition == MRW_STATE_CHANGE_PAUSED_TO_PLAYING)
    choose_clock(e, priv);
  if (transition == MRW_STATE_CHANGE_PLAYING_TO_PAUSED) {
    g_mutex_lock(&priv->time_lock);
    priv->playing = false;
    priv->eos_posted = false;
    priv->running_base += (g_get_monotonic_time() * 1000 - priv->playing_since);
    priv->playing_since = -1;
    g_cond_broadcast(&priv->time_cond);
    g_mutex_unlock(&priv->time_lock);
  }
  // No data may flow while the elements leave PAUSED.
  if (transition == MRW_STATE_CHANGE_PAUSED_TO_READY)
    stop_streaming(priv);
  if (transition == MRW_STATE_CHANGE_NULL_TO_READY)
    mrw_bus_set_flushing(priv->bus, FALSE);
  MrwStateChangeReturn ret = MRW_ELEMENT_CLASS(mrw_pipeline_parent_class)->change_state(e, transition);
  if (ret == MRW_STATE_CHANGE_FAILURE)
    return ret;
  switch (transition) {
    case MRW_STATE_CHANGE_READY_TO_PAUSED: {
      g_mutex_lock(&priv->time_lock);
      priv->sources->clear();
      collect_sources(MRW_BIN(e), *priv->sources);
      priv->running_base = 0;
      // Live sources make no data before PLAYING, so nothing prerolls.
      bool preroll = ret != MRW_STATE_CHANGE_NO_PREROLL && !priv->sources->empty();
      priv->prerolling = preroll;
      priv->playing = false;
      priv->eos_posted = false;
      g_mutex_unlock(&priv->time_lock);
      g_atomic_int_set(&priv->eos_requested, 0);
      g_atomic_int_set(&priv->stop, 0);
      // The thread may have prerolled already; its commit waits for this change to return.
      priv->thread = g_thread_new("mrw-streaming", streaming_thread, e);
      if (preroll)
        return MRW_STATE_CHANGE_ASYNC;
      break;
    }
    case MRW_STATE_CHANGE_PAUSED_TO_PLAYING:
      g_mutex_lock(&priv->time_lock);
      priv->playing_since = g_get_monotonic_time() * 1000;
      priv->playing = true;
      g_cond_broadcast(&priv->time_cond);
      g_mutex_unlock(&priv->time_lock);
      break;
    case MRW_STATE_CHANGE_PAUSED_TO_READY:
      g_mutex_lock(&priv->time_lock);
      priv->sources->clear();
      g_mutex_unlock(&priv->time_lock);
      break;
    case MRW_STATE_CHANGE_READY_TO_NULL:
      // Each message holds its source, so what nobody read would keep the pipeline and its
      // elements alive for good; a pipeline in NULL posts to its sync handler only.
      mrw_bus_set_flushing(priv->bus, TRUE);
      break;
    default:
      break;
  }
  return ret;
}

static void mrw_pipeline_dispose(GObject *obj) {
  stop_streaming(pipeline_priv(MRW_PIPELINE(obj)));
  G_OBJECT_CLASS(mrw_pipeline_parent_class)->dispose(obj);
}

static void mrw_pipeline_finalize(GObject *obj) {
  MrwPipelinePrivate *priv = pipeline_priv(MRW_PIPELINE(obj));
  g_clear_object(&priv->bus);
  g_clear_object(&priv->clock);
  delete priv->sources;
  g_mutex_clear(&priv->time_lock);
  g_cond_clear(&priv->time_cond);
  G_OBJECT_CLASS(mrw_pipeline_parent_class)->finalize(obj);
}

static void mrw_pipeline_class_init(MrwPipelineClass *klass) {
  G_OBJECT_CLASS(klass)->dispose = mrw_pipeline_dispose;
  G_OBJECT_CLASS(klass)->finalize = mrw_pipeline_finalize;
  MRW_ELEMENT_CLASS(klass)->change_state = mrw_pipeline_change_state;
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Pipeline object", "Generic/Bin",
                                 "Complete pipeline object", "The Morwen developers");
}

static void mrw_pipeline_init(MrwPipeline *p) {
  MrwPipelinePrivate *priv = pipeline_priv(p);
  priv->bus = MRW_BUS(g_object_ref_sink(mrw_bus_new()));
  priv->sources = new std::vector<SourceRun>;
  priv->playing_since = -1;
  g_mutex_init(&priv->time_lock);
  g_cond_init(&priv->time_cond);
}

MrwElement *mrw_pipeline_new(const gchar *name) {
  return MRW_ELEMENT(g_object_new(MRW_TYPE_PIPELINE, "name", name, nullptr));
}

MrwBus *mrw_pipeline_get_bus(MrwPipeline *p) { return MRW_BUS(g_object_ref(pipeline_priv(p)->bus)); }

gboolean mrw_bin_recalculate_latency(MrwBin *bin) {
  MRW_DEBUG_OBJECT(bin, "latency recalculated: no element reports one");
  return TRUE;
}

/* ---- events and queries ---- */

struct _MrwEvent {
  MrwEventType type;
  gdouble rate = 1.0;
  gint format = MRW_FORMAT_UNDEFINED;
  MrwSeekFlags flags = MRW_SEEK_FLAG_NONE;
  MrwSeekType start_type = MRW_SEEK_TYPE_NONE;
  gint64 start = -1;
  MrwSeekType stop_type = MRW_SEEK_TYPE_NONE;
  gint64 stop = -1;
};

MrwEvent *mrw_event_new_eos(void) { return new _MrwEvent{MRW_EVENT_EOS}; }
MrwEvent *mrw_event_new_seek(gdouble rate, gint format, MrwSeekFlags flags, MrwSeekType start_type,
                             gint64 start, MrwSeekType stop_type, gint64 stop) {
  return new _MrwEvent{MRW_EVENT_SEEK, rate, format, flags, start_type, start, stop_type, stop};
}
void mrw_event_parse_seek(const MrwEvent *event, gdouble *rate, gint *format, MrwSeekFlags *flags,
                          MrwSeekType *start_type, gint64 *start, MrwSeekType *stop_type, gint64 *stop) {
  if (rate) *rate = event->rate;
  if (format) *format = event->format;
  if (flags) *flags = event->flags;
  if (start_type) *start_type = event->start_type;
  if (start) *start = event->start;
  if (stop_type) *stop_type = event->stop_type;
  if (stop) *stop = event->stop;
}
MrwEventType mrw_event_get_event_type(const MrwEvent *event) { return event->type; }
void mrw_event_unref(MrwEvent *event) { delete event; }

gboolean mrw_element_send_event(MrwElement *e, MrwEvent *event) {
  return MRW_ELEMENT_GET_CLASS(e)->send_event(e, event);
}

static gboolean mrw_element_default_send_event(MrwElement *e, MrwEvent *event) {
  gboolean handled = FALSE;
  if (MRW_IS_PIPELINE(e) && event->type == MRW_EVENT_EOS) {
    // Sources end their streams at their next block; one that is not yet streaming does at the start.
    MrwPipelinePrivate *priv = pipeline_priv(MRW_PIPELINE(e));
    g_mutex_lock(&priv->time_lock);
    g_atomic_int_set(&priv->eos_requested, 1);
    g_cond_broadcast(&priv->time_cond);
    g_mutex_unlock(&priv->time_lock);
    handled = TRUE;
  }
  mrw_event_unref(event);
  return handled;
}

static MrwPipeline *top_pipeline(MrwElement *e) {
  MrwPipeline *found = nullptr;
  for (MrwObject *o = MRW_OBJECT(e); o != nullptr; o = mrw_object_get_parent(o))
    if (MRW_IS_PIPELINE(o))
      found = MRW_PIPELINE(o);
  return found;
}

MrwClock *mrw_element_get_clock(MrwElement *e) {
  MrwPipeline *p = top_pipeline(e);
  if (p == nullptr)
    return nullptr;
  MrwPipelinePrivate *priv = pipeline_priv(p);
  g_mutex_lock(&priv->time_lock);
  MrwClock *clock = priv->clock ? MRW_CLOCK(g_object_ref(priv->clock)) : nullptr;
  g_mutex_unlock(&priv->time_lock);
  return clock;
}

gboolean mrw_element_query_position(MrwElement *e, MrwFormat format, gint64 *cur) {
  return MRW_ELEMENT_GET_CLASS(e)->query_position(e, format, cur);
}

gboolean mrw_element_query_duration(MrwElement *e, MrwFormat format, gint64 *duration) {
  return MRW_ELEMENT_GET_CLASS(e)->query_duration(e, format, duration);
}

static gboolean mrw_element_default_query_position(MrwElement *e, gint format, gint64 *cur) {
  MrwPipeline *p = top_pipeline(e);
  if (p == nullptr || format != MRW_FORMAT_TIME)
    return FALSE;
  MrwState state;
  mrw_element_get_state(MRW_ELEMENT(p), &state, nullptr, 0);
  if (state < MRW_STATE_PAUSED)
    return FALSE;
  MrwPipelinePrivate *priv = pipeline_priv(p);
  g_mutex_lock(&priv->time_lock);
  gint64 t = priv->running_base;
  if (priv->playing_since >= 0)
    t += g_get_monotonic_time() * 1000 - priv->playing_since;
  bool timed = false;
  guint64 slowest = G_MAXUINT64;
  for (const SourceRun &run : *priv->sources)
    if (run.timed) {
      timed = true;
      slowest = MIN(slowest, run.end_time);
    }
  bool sync = priv->sync;
  g_mutex_unlock(&priv->time_lock);
  // Sinks that keep time have played up to the running time, not to the end of what they hold.
  if (timed)
    t = sync ? MIN(t, (gint64)MIN(slowest, (guint64)G_MAXINT64)) : (gint64)MIN(slowest, (guint64)G_MAXINT64);
  if (cur)
    *cur = t;
  return TRUE;
}

static void source_durations(MrwElement *e, bool &known, guint64 &longest) {
  if (MRW_IS_BIN(e)) {
    for (const GList *l = mrw_bin_get_children(MRW_BIN(e)); l; l = l->next)
      source_durations(MRW_ELEMENT(l->data), known, longest);
    return;
  }
  if (!(mrw_element_get_flags(e) & MRW_ELEMENT_FLAG_SOURCE))
    return;
  for (const GList *l = mrw_element_get_pads(e); l; l = l->next) {
    guint64 d = 0;
    if (mrw_pad_get_direction(MRW_PAD(l->data)) == MRW_PAD_SRC && mrw_pad_query_duration(MRW_PAD(l->data), &d)) {
      known = true;
      longest = MAX(longest, d);
    }
  }
}

static gboolean mrw_element_default_query_duration(MrwElement *e, gint format, gint64 *duration) {
  if (format != MRW_FORMAT_TIME)
    return FALSE;
  bool known = false;
  guint64 longest = 0;
  source_durations(e, known, longest);
  if (known && duration)
    *duration = (gint64)MIN(longest, (guint64)G_MAXINT64);
  return known;
}

guint64 mrw_util_get_timestamp(void) { return (guint64)g_get_monotonic_time() * 1000; }
