/* Elements: their class data (metadata and pad templates), pads and links, the state machine
 * and the messages they post. Bins, pipelines and events have files of their own. */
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
  // A vector rather than a map, because the keys are listed in the order in which they were added.
  std::vector<std::pair<std::string, std::string>> metadata;
  // This vector and template_list hold the same templates in the same order, the list for callers
  // that want a GList. Both must be extended together; one reference to each template is held for
  // the two.
  std::vector<MrwPadTemplate *> templates;
  GList *template_list = nullptr;
};

std::mutex class_data_lock;
std::unordered_map<GType, ClassData> &class_data_map() {
  // Allocated once and never deleted, so that the map can still be used while static objects are
  // being destroyed at exit.
  static auto *map = new std::unordered_map<GType, ClassData>;
  return *map;
}

// Finds the data of exactly this type and creates an empty entry at the first call. The lock
// covers the lookup only; the reference stays good after it, because an unordered_map does not
// move its elements when it grows.
ClassData &class_data(MrwElementClass *klass) {
  std::lock_guard<std::mutex> hold(class_data_lock);
  return class_data_map()[G_TYPE_FROM_CLASS(klass)];
}

} // namespace

// Setting a key again replaces its value in place, so the key keeps its position. Neither text may
// be null, since both are stored as std::string.
void mrw_element_class_add_metadata(MrwElementClass *klass, const gchar *key, const gchar *value) {
  ClassData &data = class_data(klass);
  for (auto &kv : data.metadata)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  data.metadata.emplace_back(key, value);
}

void mrw_element_class_set_metadata(MrwElementClass *klass, const gchar *long_name, const gchar *classification,
                                    const gchar *description, const gchar *author) {
  mrw_element_class_add_metadata(klass, "long-name", long_name);
  mrw_element_class_add_metadata(klass, "klass", classification);
  mrw_element_class_add_metadata(klass, "description", description);
  mrw_element_class_add_metadata(klass, "author", author);
}

// The text belongs to the class data and must not be freed; setting the same key again can make
// the pointer stale. An unknown key gives null.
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
  // Uses find, not class_data, so that asking about a type without data adds no entry. The result
  // is a copy made under the lock.
  auto it = class_data_map().find(type);
  return it == class_data_map().end() ? decltype(it->second.metadata){} : it->second.metadata;
}

void mrw_element_class_add_static_pad_template_with_type(MrwElementClass *klass, const MrwStaticPadTemplate *templ,
                                                         GType pad_type) {
  g_autoptr(MrwCaps) caps = mrw_static_pad_template_get_caps(templ);
  MrwPadTemplate *t =
      mrw_pad_template_new_with_type(templ->name_template, templ->direction, templ->presence, caps, pad_type);
  // Turns the floating reference into one that the class data owns, so that the template outlives
  // this call.
  g_object_ref_sink(t);
  ClassData &data = class_data(klass);
  data.templates.push_back(t);
  data.template_list = g_list_append(data.template_list, t);
}

void mrw_element_class_add_static_pad_template(MrwElementClass *klass, const MrwStaticPadTemplate *templ) {
  mrw_element_class_add_static_pad_template_with_type(klass, templ, 0);
}

// Compares with the template's own text, so a template called "src_%u" is found by that text and
// not by "src_0". Templates of a parent class are not searched.
MrwPadTemplate *mrw_element_class_get_pad_template(MrwElementClass *klass, const gchar *name) {
  for (MrwPadTemplate *t : class_data(klass).templates)
    if (!strcmp(mrw_pad_template_get_name_template(t), name))
      return t;
  return nullptr;
}

// The list stays the property of the class data; callers walk it and must not free it.
GList *mrw_element_class_get_pad_template_list(MrwElementClass *klass) { return class_data(klass).template_list; }

/* ---- elements ---- */

typedef struct {
  MrwState current;
  // The final goal of the change under way, which can be several steps beyond current;
  // VOID_PENDING when there is none.
  MrwState pending;
  // ASYNC here is what keeps mrw_element_get_state waiting; any other value lets it return.
  MrwStateChangeReturn last_return;
  // A change that returned ASYNC stands at async_from, bound for async_to, until the element
  // commits it (or it is abandoned by a change back down).
  bool async_pending;
  MrwState async_from;
  MrwState async_to;
  // Recursive, so that code run by a change may ask for another state on the same thread. Where
  // both locks are needed, this one is taken first and async_lock inside it.
  GRecMutex state_lock; // held through every change, so that a commit never runs inside one
  // Held only for short reads and writes and never during change_state, so that the state can be
  // read while a slow change runs.
  GMutex async_lock;    // guards the states above for readers; async_cond tells them of changes
  GCond async_cond;
  guint32 flags;
  // In the order added, with one reference held for each pad.
  GList *pads;
  MrwElementFactory *factory; /* not a reference: factories live as long as the registry */
} MrwElementPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwElement, mrw_element, MRW_TYPE_OBJECT)

enum { SIGNAL_PAD_ADDED, SIGNAL_PAD_REMOVED, SIGNAL_NO_MORE_PADS, N_ELEMENT_SIGNALS };
static guint element_signals[N_ELEMENT_SIGNALS];

static MrwElementPrivate *element_priv(MrwElement *e) {
  return static_cast<MrwElementPrivate *>(mrw_element_get_instance_private(e));
}

// A class that does not override change_state passes through every state at once.
static MrwStateChangeReturn mrw_element_default_change_state(MrwElement *, MrwStateChange) {
  return MRW_STATE_CHANGE_SUCCESS;
}

static void mrw_element_dispose(GObject *obj) {
  MrwElementPrivate *priv = element_priv(MRW_ELEMENT(obj));
  if (priv->current > MRW_STATE_NULL)
    g_critical("element '%s' disposed in state %s; set it to NULL first", mrw_object_get_name(MRW_OBJECT(obj)),
               mrw_state_get_name(priv->current));
  // Pads can outlive the element when others hold references, so each is unlinked and loses its
  // parent before its reference is dropped. mrw_pad_unlink takes the source pad first, hence the
  // two cases.
  for (GList *l = priv->pads; l; l = l->next) {
    MrwPad *pad = MRW_PAD(l->data);
    if (g_autoptr(MrwPad) peer = mrw_pad_get_peer(pad)) {
      if (mrw_pad_get_direction(pad) == MRW_PAD_SRC)
        mrw_pad_unlink(pad, peer);
      else
        mrw_pad_unlink(peer, pad);
    }
    mrw_object_set_parent(MRW_OBJECT(pad), nullptr);
    g_object_unref(pad);
  }
  // Dispose can run more than once; a later run finds an empty list and releases nothing twice.
  g_clear_pointer(&priv->pads, g_list_free);
  G_OBJECT_CLASS(mrw_element_parent_class)->dispose(obj);
}

// The locks go here and not in dispose, because the element's methods can still be called between
// the two.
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
  element_signals[SIGNAL_PAD_ADDED] =
      g_signal_new("pad-added", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, MRW_TYPE_PAD);
  element_signals[SIGNAL_PAD_REMOVED] =
      g_signal_new("pad-removed", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, MRW_TYPE_PAD);
  element_signals[SIGNAL_NO_MORE_PADS] =
      g_signal_new("no-more-pads", type, G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void mrw_element_init(MrwElement *e) {
  MrwElementPrivate *priv = element_priv(e);
  g_rec_mutex_init(&priv->state_lock);
  g_mutex_init(&priv->async_lock);
  g_cond_init(&priv->async_cond);
  // GObject fills the private data with zeros, so async_pending, flags, pads and factory already
  // start out false, 0 or null.
  priv->current = MRW_STATE_NULL;
  priv->pending = MRW_STATE_VOID_PENDING;
  priv->last_return = MRW_STATE_CHANGE_SUCCESS;
}

guint32 mrw_element_get_flags(MrwElement *e) { return element_priv(e)->flags; }
// Adds to the flags and does not replace them: with 1 set, setting 4 gives 5, and unsetting 1 then
// leaves 4.
void mrw_element_set_flags(MrwElement *e, guint32 flags) { element_priv(e)->flags |= flags; }
void mrw_element_unset_flags(MrwElement *e, guint32 flags) { element_priv(e)->flags &= ~flags; }

void mrw_element_set_provided_clock(MrwElement *e, MrwClock *clock) {
  if (clock != nullptr) {
    // The element's data holds its own reference, which is dropped when another clock replaces
    // this one or the element is finalized.
    g_object_set_data_full(G_OBJECT(e), "mrw-provided-clock", g_object_ref(clock), g_object_unref);
    mrw_element_set_flags(e, MRW_ELEMENT_FLAG_PROVIDE_CLOCK);
  } else {
    g_object_set_data(G_OBJECT(e), "mrw-provided-clock", nullptr);
  }
}

// Gives the caller a new reference, or null when no clock was set.
MrwClock *mrw_element_provide_clock(MrwElement *e) {
  auto *clock = static_cast<MrwClock *>(g_object_get_data(G_OBJECT(e), "mrw-provided-clock"));
  return clock ? MRW_CLOCK(g_object_ref(clock)) : nullptr;
}
void mrw_element_set_factory(MrwElement *e, MrwElementFactory *factory) { element_priv(e)->factory = factory; }
MrwElementFactory *mrw_element_get_factory(MrwElement *e) { return element_priv(e)->factory; }

// Pad names are unique within an element and a pad has one parent. Both are checked before
// anything changes, so FALSE leaves the pad and the element as they were.
gboolean mrw_element_add_pad(MrwElement *e, MrwPad *pad) {
  MrwElementPrivate *priv = element_priv(e);
  const gchar *name = mrw_object_get_name(MRW_OBJECT(pad));
  for (GList *l = priv->pads; l; l = l->next)
    if (!g_strcmp0(mrw_object_get_name(MRW_OBJECT(l->data)), name))
      return FALSE;
  if (mrw_object_get_parent(MRW_OBJECT(pad)) != nullptr)
    return FALSE;
  // Takes over a floating reference, or adds one to a pad that somebody already owns.
  g_object_ref_sink(pad);
  mrw_object_set_parent(MRW_OBJECT(pad), MRW_OBJECT(e));
  priv->pads = g_list_append(priv->pads, pad);
  // Emitted last, so that handlers find the pad in the list and with its parent set.
  g_signal_emit(e, element_signals[SIGNAL_PAD_ADDED], 0, pad);
  return TRUE;
}

gboolean mrw_element_remove_pad(MrwElement *e, MrwPad *pad) {
  MrwElementPrivate *priv = element_priv(e);
  if (!g_list_find(priv->pads, pad))
    return FALSE;
  // The pad leaves the list before the signal, but its parent and the element's reference stay
  // until after it, so that handlers receive a live pad that still knows its element.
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

// Without a name the first request template is tried. A name fits if it equals the template's name
// or begins with its first three characters, as "src_3" does for "src_%u". When the class declines
// with null, the next template gets its turn.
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
  // Children are searched in order and depth first: a child's own free pad is used before the
  // inside of that child is searched.
  for (const GList *l = mrw_bin_get_children(bin); l; l = l->next) {
    MrwElement *child = MRW_ELEMENT(l->data);
    g_autoptr(MrwPad) inner = own_free_pad(child, direction);
    if (inner == nullptr && MRW_IS_BIN(child))
      inner = ghost_free_pad(MRW_BIN(child), direction);
    if (inner == nullptr)
      continue;
    const gchar *base = mrw_object_get_name(MRW_OBJECT(inner));
    g_autofree gchar *name = g_strdup(base);
    // A name already used on the bin gets a number: when "sink" is taken, "sink_0" is tried, then
    // "sink_1".
    for (guint n = 0; mrw_element_has_pad_named(MRW_ELEMENT(bin), name); ++n) {
      g_free(name);
      name = g_strdup_printf("%s_%u", base, n);
    }
    MrwPad *ghost = mrw_ghost_pad_new(name, inner);
    mrw_element_add_pad(MRW_ELEMENT(bin), ghost);
    // The bin keeps the reference taken by mrw_element_add_pad; this second one is for the caller,
    // who drops it after linking.
    return MRW_PAD(g_object_ref(ghost));
  }
  return nullptr;
}

// Prefers a pad that exists, then a ghost pad for a bin, and asks the class for a request pad
// last, so that no new pad is made while an unlinked one is at hand. The caller owns the reference
// returned.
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

// The arguments end with null. For a, b, c, null it links a to b and then b to c; it stops at the
// first failure and keeps the links already made.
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

// The three values change together under the lock, so that a reader never sees half of an update.
// All waiters are woken, and each checks last_return again for itself.
static void set_states(MrwElementPrivate *priv, MrwState current, MrwState pending, MrwStateChangeReturn last) {
  g_mutex_lock(&priv->async_lock);
  priv->current = current;
  priv->pending = pending;
  priv->last_return = last;
  g_cond_broadcast(&priv->async_cond);
  g_mutex_unlock(&priv->async_lock);
}

// Called with state_lock held. It moves one state at a time, so going from 1 to 4 runs 1 to 2, 2
// to 3 and 3 to 4. An ASYNC step ends the loop, and mrw_element_continue_state does the rest.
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
      // Only the goal changes; the commit reads it from pending and goes on from there.
      set_states(priv, priv->current, state, MRW_STATE_CHANGE_ASYNC);
      return MRW_STATE_CHANGE_ASYNC;
    }
    priv->async_pending = false;
    // The unfinished step counts as taken, so that change_state is also asked to undo it. With 2
    // to 3 unfinished and 1 requested, current becomes 3 and the loop runs 3 to 2 and 2 to 1.
    set_states(priv, priv->async_to, state, MRW_STATE_CHANGE_SUCCESS);
  }
  MrwStateChangeReturn result = MRW_STATE_CHANGE_SUCCESS;
  while (priv->current != state) {
    MrwState from = priv->current;
    MrwState next = static_cast<MrwState>(from < state ? from + 1 : from - 1);
    // Passes last_return on unchanged: when this continues an ASYNC change it is still ASYNC, and
    // waiters stay asleep between the steps.
    set_states(priv, from, state, priv->last_return);
    // The old state sits above the low three bits and the new one in them: 2 to 3 gives 16 + 3 =
    // 19.
    auto transition = static_cast<MrwStateChange>((from << 3) | next);
    MrwStateChangeReturn ret = klass->change_state(e, transition);
    if (ret == MRW_STATE_CHANGE_FAILURE) {
      // The element stays at the last state it reached. The goal is dropped, and steps that
      // succeeded earlier are not undone.
      set_states(priv, from, MRW_STATE_VOID_PENDING, MRW_STATE_CHANGE_FAILURE);
      return MRW_STATE_CHANGE_FAILURE;
    }
    if (ret == MRW_STATE_CHANGE_ASYNC) {
      priv->async_pending = true;
      priv->async_from = from;
      priv->async_to = next;
      // Current stays at the old state until the commit, while pending keeps the full goal.
      set_states(priv, from, state, MRW_STATE_CHANGE_ASYNC);
      return MRW_STATE_CHANGE_ASYNC;
    }
    if (ret == MRW_STATE_CHANGE_NO_PREROLL)
      result = ret;
    MrwState pending = next == state ? MRW_STATE_VOID_PENDING : state;
    set_states(priv, next, pending, priv->last_return);
    mrw_element_post_message(e, mrw_message_new_state_changed(MRW_OBJECT(e), from, next, pending));
  }
  // Also reached when the element is already in the state asked for; change_state is then not
  // called, and the result is SUCCESS.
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
  // Polls every millisecond, because a thread blocked in an ordinary lock could not notice that
  // give_up was set.
  while (!g_rec_mutex_trylock(&priv->state_lock)) {
    if (give_up != nullptr && g_atomic_int_get(give_up))
      return false;
    g_usleep(1000);
  }
  return true;
}

// Commits the unfinished step and goes on to the goal. With 2 to 3 unfinished and goal 4, it
// records 3, posts that change and then runs 3 to 4. It returns FALSE when there was nothing to
// commit or it gave up.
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
    set_states(priv, reached, pending,
               pending != MRW_STATE_VOID_PENDING ? MRW_STATE_CHANGE_ASYNC : MRW_STATE_CHANGE_SUCCESS);
    // Posted before the next step begins, so that the messages on the bus follow the order of the
    // states.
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
    // async_pending stays set: a later request for the same or a higher state then fails at once,
    // while a lower one can still abandon the change.
    priv->last_return = MRW_STATE_CHANGE_FAILURE;
    g_cond_broadcast(&priv->async_cond);
  }
  g_mutex_unlock(&priv->async_lock);
  g_rec_mutex_unlock(&priv->state_lock);
}

MrwStateChangeReturn mrw_element_get_state(MrwElement *e, MrwState *state, MrwState *pending, guint64 timeout) {
  MrwElementPrivate *priv = element_priv(e);
  g_mutex_lock(&priv->async_lock);
  // The timeout is in nanoseconds and GLib's clock in microseconds, so 5000000 becomes 5000. A
  // timeout of 0 returns without waiting.
  gint64 deadline = timeout == MRW_CLOCK_TIME_NONE ? G_MAXINT64 : g_get_monotonic_time() + (gint64)(timeout / 1000);
  // A loop, because a wake-up may be spurious or announce only one step of a longer change. When
  // time runs out, the function returns ASYNC with the state reached so far.
  while (priv->last_return == MRW_STATE_CHANGE_ASYNC) {
    if (timeout == MRW_CLOCK_TIME_NONE)
      g_cond_wait(&priv->async_cond, &priv->async_lock);
    else if (!g_cond_wait_until(&priv->async_cond, &priv->async_lock, deadline))
      break;
  }
  if (state)
    *state = priv->current;
  if (pending)
    *pending = priv->pending;
  MrwStateChangeReturn ret = priv->last_return;
  g_mutex_unlock(&priv->async_lock);
  return ret;
}

// Climbs from the element itself through its parents to the nearest pipeline. Outside a pipeline
// there is no bus and the result is null.
MrwBus *mrw_element_get_bus(MrwElement *e) {
  for (MrwObject *o = MRW_OBJECT(e); o != nullptr; o = mrw_object_get_parent(o))
    if (MRW_IS_PIPELINE(o))
      return mrw_pipeline_get_bus(MRW_PIPELINE(o));
  return nullptr;
}

static void on_deep_notify(MrwObject *, MrwObject *origin, GParamSpec *pspec, gpointer data) {
  auto *element = static_cast<MrwElement *>(data);
  GValue *value = nullptr;
  // A value is read only if a watch asked for values and the property is readable; otherwise the
  // message carries null.
  if (g_object_get_data(G_OBJECT(element), "mrw-notify-values") != nullptr && (pspec->flags & G_PARAM_READABLE)) {
    value = g_new0(GValue, 1);
    g_value_init(value, pspec->value_type);
    g_object_get_property(G_OBJECT(origin), pspec->name, value);
  }
  mrw_element_post_message(element, mrw_message_new_property_notify(origin, pspec->name, value));
  g_free(value);
}

// With a name, the signal's detail limits the watch to that property; null watches all of them.
// The id returned is what the removal function needs.
gulong mrw_element_add_property_deep_notify_watch(MrwElement *e, const gchar *property_name, gboolean include_value) {
  g_autofree gchar *signal =
      property_name ? g_strconcat("deep-notify::", property_name, nullptr) : g_strdup("deep-notify");
  if (include_value)
    g_object_set_data(G_OBJECT(e), "mrw-notify-values", GINT_TO_POINTER(1));
  return g_signal_connect(e, signal, G_CALLBACK(on_deep_notify), e);
}

void mrw_element_remove_property_notify_watch(MrwElement *e, gulong watch_id) {
  g_signal_handler_disconnect(e, watch_id);
}

// Takes over the message in both cases: without a bus it is released here, otherwise it is handed
// to the bus. Callers must not use it afterwards.
gboolean mrw_element_post_message(MrwElement *e, MrwMessage *message) {
  g_autoptr(MrwBus) bus = mrw_element_get_bus(e);
  if (bus == nullptr) {
    mrw_message_unref(message);
    return FALSE;
  }
  return mrw_bus_post(bus, message);
}

void mrw_element_post_error(MrwElement *e, GQuark domain, gint code, const gchar *debug, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  // Made from the finished text as a literal, so that a percent sign in it is not read as a format
  // again.
  g_autoptr(GError) error = g_error_new_literal(domain, code, text);
  // Logged as well as posted, so that the error leaves a trace even when the element is in no
  // pipeline.
  MRW_ERROR_OBJECT(e, "posting error: %s (%s)", text, debug ? debug : "");
  mrw_element_post_message(e, mrw_message_new_error(MRW_OBJECT(e), error, debug));
}
