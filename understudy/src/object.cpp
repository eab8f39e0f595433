/* The named object base, pads and pad templates, the URI handler interface and the enum types. */
#include "private.h"

/* ---- enum types ---- */

GType mrw_pad_direction_get_type(void) {
  static gsize id = 0;
  // The array is static because GObject keeps a pointer to it and does not copy it. The entry with
  // null names ends the list.
  static const GEnumValue values[] = {{MRW_PAD_UNKNOWN, "MRW_PAD_UNKNOWN", "unknown"},
                                      {MRW_PAD_SRC, "MRW_PAD_SRC", "src"},
                                      {MRW_PAD_SINK, "MRW_PAD_SINK", "sink"},
                                      {0, nullptr, nullptr}};
  // One thread gets past g_once_init_enter and registers the type, while others wait until the id
  // is stored. A second registration under the same name would fail.
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_enum_register_static("MrwPadDirection", values));
  return id;
}

GType mrw_pad_presence_get_type(void) {
  static gsize id = 0;
  static const GEnumValue values[] = {{MRW_PAD_ALWAYS, "MRW_PAD_ALWAYS", "always"},
                                      {MRW_PAD_SOMETIMES, "MRW_PAD_SOMETIMES", "sometimes"},
                                      {MRW_PAD_REQUEST, "MRW_PAD_REQUEST", "request"},
                                      {0, nullptr, nullptr}};
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_enum_register_static("MrwPadPresence", values));
  return id;
}

GType mrw_state_get_type(void) {
  static gsize id = 0;
  static const GEnumValue values[] = {{MRW_STATE_VOID_PENDING, "MRW_STATE_VOID_PENDING", "void-pending"},
                                      {MRW_STATE_NULL, "MRW_STATE_NULL", "null"},
                                      {MRW_STATE_READY, "MRW_STATE_READY", "ready"},
                                      {MRW_STATE_PAUSED, "MRW_STATE_PAUSED", "paused"},
                                      {MRW_STATE_PLAYING, "MRW_STATE_PLAYING", "playing"},
                                      {0, nullptr, nullptr}};
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_enum_register_static("MrwState", values));
  return id;
}

// Gives upper-case names, unlike the lower-case nicks of the enum type. The strings are constants
// and must not be freed. A value outside the enum falls past the switch to the last return.
const gchar *mrw_state_get_name(MrwState state) {
  switch (state) {
  case MRW_STATE_VOID_PENDING:
    return "VOID_PENDING";
  case MRW_STATE_NULL:
    return "NULL";
  case MRW_STATE_READY:
    return "READY";
  case MRW_STATE_PAUSED:
    return "PAUSED";
  case MRW_STATE_PLAYING:
    return "PLAYING";
  }
  return "UNKNOWN!";
}

/* ---- MrwObject ---- */

typedef struct {
  gchar *name;
  MrwObject *parent; /* not a reference: the parent holds the child */
} MrwObjectPrivate;

// Being initially unowned, a new object starts with a floating reference, which the first
// g_object_ref_sink takes over, as the ghost pad code does for its proxy.
G_DEFINE_TYPE_WITH_PRIVATE(MrwObject, mrw_object, G_TYPE_INITIALLY_UNOWNED)

enum { OBJECT_PROP_0, OBJECT_PROP_NAME, OBJECT_PROP_PARENT };

static void mrw_object_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwObject *self = MRW_OBJECT(obj);
  switch (id) {
  case OBJECT_PROP_NAME:
    mrw_object_set_name(self, g_value_get_string(value));
    break;
  case OBJECT_PROP_PARENT:
    mrw_object_set_parent(self, MRW_OBJECT(g_value_get_object(value)));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_object_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwObjectPrivate *priv = static_cast<MrwObjectPrivate *>(mrw_object_get_instance_private(MRW_OBJECT(obj)));
  switch (id) {
  case OBJECT_PROP_NAME:
    g_value_set_string(value, priv->name);
    break;
  case OBJECT_PROP_PARENT:
    g_value_set_object(value, priv->parent);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

// The name is the one thing owned here. The parent is a plain pointer, so it must not be
// unreferenced.
static void mrw_object_finalize(GObject *obj) {
  MrwObjectPrivate *priv = static_cast<MrwObjectPrivate *>(mrw_object_get_instance_private(MRW_OBJECT(obj)));
  g_free(priv->name);
  G_OBJECT_CLASS(mrw_object_parent_class)->finalize(obj);
}

static guint deep_notify_signal = 0;

// Every change is told to the object and each of its ancestors, for watches on a whole pipeline.
static void mrw_object_notify(GObject *obj, GParamSpec *pspec) {
  // The emission carries the object that changed, not the ancestor it is sent on, so a handler on
  // the top object can tell the source. The property name is the signal detail, which lets a watch
  // pick out "deep-notify::name" alone. The walk ends at the first object with no parent.
  for (MrwObject *o = MRW_OBJECT(obj); o != nullptr; o = mrw_object_get_parent(o))
    g_signal_emit(o, deep_notify_signal, g_param_spec_get_name_quark(pspec), obj, pspec);
}

static void mrw_object_class_init(MrwObjectClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_object_set_property;
  oc->get_property = mrw_object_get_property;
  oc->finalize = mrw_object_finalize;
  // G_PARAM_CONSTRUCT makes GObject set the name while each object is built, even when the caller
  // gives none. That null reaches mrw_object_set_name, which is how an unnamed object gets its
  // generated name.
  g_object_class_install_property(
      oc, OBJECT_PROP_NAME,
      g_param_spec_string("name", "Name", "The name of the object", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
  oc->notify = mrw_object_notify;
  // The id must be stored before the first notify, and it is, since class init runs ahead of the
  // first instance. With G_SIGNAL_NO_RECURSE, a change made from inside a handler restarts the
  // running emission on that object and does not nest a new one.
  deep_notify_signal = g_signal_new(
      "deep-notify", G_TYPE_FROM_CLASS(klass),
      static_cast<GSignalFlags>(G_SIGNAL_RUN_FIRST | G_SIGNAL_NO_RECURSE | G_SIGNAL_DETAILED | G_SIGNAL_NO_HOOKS), 0,
      nullptr, nullptr, nullptr, G_TYPE_NONE, 2, MRW_TYPE_OBJECT, G_TYPE_PARAM);
  g_object_class_install_property(
      oc, OBJECT_PROP_PARENT,
      g_param_spec_object("parent", "Parent", "The parent of the object", MRW_TYPE_OBJECT,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void mrw_object_init(MrwObject *) {}

// The string belongs to the object and is gone after the next mrw_object_set_name or the object's
// end, so copy it to keep it longer.
const gchar *mrw_object_get_name(MrwObject *object) {
  auto *priv = static_cast<MrwObjectPrivate *>(mrw_object_get_instance_private(object));
  return priv->name;
}

void mrw_object_set_name(MrwObject *object, const gchar *name) {
  auto *priv = static_cast<MrwObjectPrivate *>(mrw_object_get_instance_private(object));
  g_free(priv->name);
  // Unnamed objects get a unique name from their type, as bins need distinct child names.
  if (name == nullptr) {
    // The counter is shared by all types and goes up atomically, so threads do not draw the same
    // number. If the first unnamed object is a MrwPad it becomes "mrwpad0", and an unnamed
    // MrwPadTemplate after it "mrwpadtemplate1". Names given by callers are not checked against
    // these.
    static gint counter = 0;
    g_autofree gchar *type = g_ascii_strdown(G_OBJECT_TYPE_NAME(object), -1);
    priv->name = g_strdup_printf("%s%d", type, g_atomic_int_add(&counter, 1));
  } else {
    priv->name = g_strdup(name);
  }
}

// Returns a borrowed pointer or null, with no reference for the caller to drop, unlike
// mrw_pad_get_peer.
MrwObject *mrw_object_get_parent(MrwObject *object) {
  auto *priv = static_cast<MrwObjectPrivate *>(mrw_object_get_instance_private(object));
  return priv->parent;
}

// Stores the pointer and nothing else: no reference is taken and the parent's list of children is
// not changed here. Called directly it sends no notify, whereas setting the "parent" property
// does.
void mrw_object_set_parent(MrwObject *object, MrwObject *parent) {
  auto *priv = static_cast<MrwObjectPrivate *>(mrw_object_get_instance_private(object));
  priv->parent = parent;
}

/* ---- pad templates ---- */

struct _MrwPadTemplate {
  MrwObject parent_instance;
  gchar *name_template;
  MrwPadDirection direction;
  MrwPadPresence presence;
  MrwCaps *caps;
  GType pad_type;
};

G_DEFINE_TYPE(MrwPadTemplate, mrw_pad_template, MRW_TYPE_OBJECT)

static void mrw_pad_template_finalize(GObject *obj) {
  MrwPadTemplate *self = MRW_PAD_TEMPLATE(obj);
  g_free(self->name_template);
  mrw_caps_unref(self->caps);
  G_OBJECT_CLASS(mrw_pad_template_parent_class)->finalize(obj);
}

static void mrw_pad_template_class_init(MrwPadTemplateClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_pad_template_finalize;
}

static void mrw_pad_template_init(MrwPadTemplate *) {}

// The template takes its own reference on the caps, so the caller keeps and must still release the
// one it passed. Null caps are replaced by mrw_caps_new_any(), so the caps field is set in every
// template made here, and pad type 0 stands for the plain pad type.
MrwPadTemplate *mrw_pad_template_new_with_type(const gchar *name_template, MrwPadDirection direction,
                                               MrwPadPresence presence, MrwCaps *caps, GType pad_type) {
  auto *t = static_cast<MrwPadTemplate *>(g_object_new(MRW_TYPE_PAD_TEMPLATE, "name", name_template, nullptr));
  t->name_template = g_strdup(name_template);
  t->direction = direction;
  t->presence = presence;
  t->caps = caps ? mrw_caps_ref(caps) : mrw_caps_new_any();
  t->pad_type = pad_type ? pad_type : MRW_TYPE_PAD;
  return t;
}

// Null means either that no caps were given or that their text could not be read, and only the
// second case warns. The caller owns the caps it gets.
MrwCaps *mrw_static_pad_template_get_caps(const MrwStaticPadTemplate *templ) {
  if (templ->caps == nullptr)
    return nullptr;
  MrwCaps *caps = mrw_caps_from_string(templ->caps);
  if (caps == nullptr)
    g_warning("pad template '%s' has unreadable caps \"%s\"", templ->name_template, templ->caps);
  return caps;
}

MrwPadTemplate *mrw_static_pad_template_get(const MrwStaticPadTemplate *templ) {
  // Null caps, from a missing or an unreadable text, go on to the constructor, which puts
  // mrw_caps_new_any() in their place. The local reference is dropped on return, after the
  // template has taken its own.
  g_autoptr(MrwCaps) caps = mrw_static_pad_template_get_caps(templ);
  return mrw_pad_template_new_with_type(templ->name_template, templ->direction, templ->presence, caps, 0);
}

const gchar *mrw_pad_template_get_name_template(MrwPadTemplate *t) { return t->name_template; }
MrwPadDirection mrw_pad_template_get_direction(MrwPadTemplate *t) { return t->direction; }
MrwPadPresence mrw_pad_template_get_presence(MrwPadTemplate *t) { return t->presence; }
// Returns a new reference, which the caller must release, while the name template above is only
// borrowed.
MrwCaps *mrw_pad_template_get_caps(MrwPadTemplate *t) { return mrw_caps_ref(t->caps); }
GType mrw_pad_template_get_pad_type(MrwPadTemplate *t) { return t->pad_type; }

/* ---- pads ---- */

typedef struct {
  MrwPadDirection direction;
  MrwPadTemplate *templ;
  MrwPad *peer; /* not a reference; links are undone before a pad goes */
  MrwPadChainFunction chain;
  MrwPadGetRangeFunction getrange;
  MrwPadQueryLengthFunction query_length;
  MrwPadEosFunction eos;
} MrwPadPrivate;

G_DEFINE_TYPE_WITH_PRIVATE(MrwPad, mrw_pad, MRW_TYPE_OBJECT)

enum { PAD_PROP_0, PAD_PROP_DIRECTION, PAD_PROP_TEMPLATE };

static MrwPadPrivate *pad_priv(MrwPad *pad) { return static_cast<MrwPadPrivate *>(mrw_pad_get_instance_private(pad)); }

static void mrw_pad_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwPadPrivate *priv = pad_priv(MRW_PAD(obj));
  switch (id) {
  case PAD_PROP_DIRECTION:
    priv->direction = static_cast<MrwPadDirection>(g_value_get_enum(value));
    break;
  case PAD_PROP_TEMPLATE:
    // The value holds a reference of its own, so setting the same template again does not free it
    // between the clear and the new reference.
    g_clear_object(&priv->templ);
    priv->templ = static_cast<MrwPadTemplate *>(g_value_dup_object(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_pad_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwPadPrivate *priv = pad_priv(MRW_PAD(obj));
  switch (id) {
  case PAD_PROP_DIRECTION:
    g_value_set_enum(value, priv->direction);
    break;
  case PAD_PROP_TEMPLATE:
    g_value_set_object(value, priv->templ);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

// Neither side of a link holds a reference, so the peer's pointer back must be cleared too, or it
// would point at freed memory. Dispose can run more than once, and the cleared fields make a
// second run do nothing.
static void mrw_pad_dispose(GObject *obj) {
  MrwPad *pad = MRW_PAD(obj);
  MrwPadPrivate *priv = pad_priv(pad);
  if (priv->peer != nullptr) {
    pad_priv(priv->peer)->peer = nullptr;
    priv->peer = nullptr;
  }
  g_clear_object(&priv->templ);
  G_OBJECT_CLASS(mrw_pad_parent_class)->dispose(obj);
}

static void mrw_pad_class_init(MrwPadClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_pad_set_property;
  oc->get_property = mrw_pad_get_property;
  oc->dispose = mrw_pad_dispose;
  // The direction is fixed at construction, because mrw_pad_link checks it only when the link is
  // made and a later change would leave a link with wrong ends.
  g_object_class_install_property(
      oc, PAD_PROP_DIRECTION,
      g_param_spec_enum("direction", "Direction", "The direction of the pad", MRW_TYPE_PAD_DIRECTION, MRW_PAD_UNKNOWN,
                        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      oc, PAD_PROP_TEMPLATE,
      g_param_spec_object("template", "Template", "The template the pad was made from", MRW_TYPE_PAD_TEMPLATE,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

static void mrw_pad_init(MrwPad *) {}

MrwPad *mrw_pad_new(const gchar *name, MrwPadDirection direction) {
  return MRW_PAD(g_object_new(MRW_TYPE_PAD, "name", name, "direction", direction, nullptr));
}

// With a null name the pad takes the template's name_template as its name. The pad's class comes
// from the template, so pad_type must be MrwPad or derived from it.
MrwPad *mrw_pad_new_from_template(MrwPadTemplate *templ, const gchar *name) {
  return MRW_PAD(g_object_new(templ->pad_type, "name", name ? name : templ->name_template, "direction",
                              templ->direction, "template", templ, nullptr));
}

MrwPad *mrw_pad_new_from_static_template(const MrwStaticPadTemplate *templ, const gchar *name) {
  // The template made here lives on after this function, because the pad takes its own reference
  // through the "template" property.
  g_autoptr(MrwPadTemplate) t = mrw_static_pad_template_get(templ);
  return mrw_pad_new_from_template(t, name);
}

MrwPadDirection mrw_pad_get_direction(MrwPad *pad) { return pad_priv(pad)->direction; }

MrwPadTemplate *mrw_pad_get_pad_template(MrwPad *pad) {
  MrwPadPrivate *priv = pad_priv(pad);
  return priv->templ ? MRW_PAD_TEMPLATE(g_object_ref(priv->templ)) : nullptr;
}

// Returns a new reference or null, and the caller must release it. Code in this file that needs
// the peer only for a moment reads the field directly.
MrwPad *mrw_pad_get_peer(MrwPad *pad) {
  MrwPadPrivate *priv = pad_priv(pad);
  return priv->peer ? MRW_PAD(g_object_ref(priv->peer)) : nullptr;
}

// The order of the arguments matters: the source comes first. A wrong direction or an end that is
// already linked gives FALSE and changes nothing, so a pad has at most one peer. Caps are not
// compared.
gboolean mrw_pad_link(MrwPad *src, MrwPad *sink) {
  MrwPadPrivate *s = pad_priv(src), *k = pad_priv(sink);
  if (s->direction != MRW_PAD_SRC || k->direction != MRW_PAD_SINK || s->peer || k->peer)
    return FALSE;
  s->peer = sink;
  k->peer = src;
  return TRUE;
}

void mrw_pad_unlink(MrwPad *src, MrwPad *sink) {
  MrwPadPrivate *s = pad_priv(src), *k = pad_priv(sink);
  // Both ends must name each other. A call for pads that are not linked together does nothing, so
  // it can not break a link either one has with another pad.
  if (s->peer == sink && k->peer == src) {
    s->peer = nullptr;
    k->peer = nullptr;
  }
}

void mrw_pad_set_chain_function(MrwPad *pad, MrwPadChainFunction chain) { pad_priv(pad)->chain = chain; }
void mrw_pad_set_getrange_function(MrwPad *pad, MrwPadGetRangeFunction f) { pad_priv(pad)->getrange = f; }
void mrw_pad_set_query_length_function(MrwPad *pad, MrwPadQueryLengthFunction f) { pad_priv(pad)->query_length = f; }

// The peer's chain function runs directly in the caller's thread, and its result is the result of
// the push. For a ghost pad, that function pushes again from the other half of the pair, so one
// push can pass through several bins before it returns.
MrwFlowReturn mrw_pad_push(MrwPad *pad, GBytes *buffer) {
  MrwPad *peer = pad_priv(pad)->peer;
  if (peer == nullptr)
    return MRW_FLOW_NOT_LINKED;
  MrwPadPrivate *pp = pad_priv(peer);
  if (pp->chain == nullptr)
    return MRW_FLOW_ERROR;
  MrwObject *parent = mrw_object_get_parent(MRW_OBJECT(peer));
  // The note is made before the chain function runs, so it is there even if that function blocks
  // or fails. A pad with no parent, such as a ghost's proxy, fails the element check.
  if (MRW_IS_ELEMENT(parent) && (mrw_element_get_flags(MRW_ELEMENT(parent)) & MRW_ELEMENT_FLAG_SINK))
    mrw_pipeline_note_sink_data();
  return pp->chain(peer, parent, buffer);
}

void mrw_pad_set_eos_function(MrwPad *pad, MrwPadEosFunction eos) { pad_priv(pad)->eos = eos; }

// An unlinked pad gives MRW_FLOW_OK here, while mrw_pad_push gives MRW_FLOW_NOT_LINKED, so an
// unused branch does not turn the end of the stream into a failure. A pad's own eos function
// replaces the default forwarding entirely and must pass the end on itself if it should go
// further.
MrwFlowReturn mrw_pad_push_eos(MrwPad *pad) {
  MrwPad *peer = pad_priv(pad)->peer;
  if (peer == nullptr)
    return MRW_FLOW_OK;
  MrwObject *parent = mrw_object_get_parent(MRW_OBJECT(peer));
  if (pad_priv(peer)->eos != nullptr)
    return pad_priv(peer)->eos(peer, parent);
  // By default an element passes the end on through each of its source pads.
  MrwFlowReturn result = MRW_FLOW_OK;
  if (MRW_IS_ELEMENT(parent))
    for (const GList *l = mrw_element_get_pads(MRW_ELEMENT(parent)); l; l = l->next)
      if (mrw_pad_get_direction(MRW_PAD(l->data)) == MRW_PAD_SRC) {
        MrwFlowReturn flow = mrw_pad_push_eos(MRW_PAD(l->data));
        // The first result other than OK is kept, yet the remaining pads are still told. Results
        // of OK, ERROR and OK return ERROR after all three pads were served. An element with no
        // source pads returns OK.
        if (result == MRW_FLOW_OK)
          result = flow;
      }
  return result;
}

// Data is asked for against the flow: a sink pad calls this and its peer upstream answers. The
// buffer pointer must not be null, and it is cleared first so that the early failures leave null
// in it.
MrwFlowReturn mrw_pad_pull_range(MrwPad *pad, guint64 offset, guint size, GBytes **buffer) {
  *buffer = nullptr;
  MrwPad *peer = pad_priv(pad)->peer;
  if (peer == nullptr)
    return MRW_FLOW_NOT_LINKED;
  MrwPadPrivate *pp = pad_priv(peer);
  if (pp->getrange == nullptr)
    return MRW_FLOW_ERROR;
  return pp->getrange(peer, mrw_object_get_parent(MRW_OBJECT(peer)), offset, size, buffer);
}

// Calls the pad's own getrange function, with the pad's own parent, where mrw_pad_pull_range calls
// the peer's. No link is needed.
MrwFlowReturn mrw_pad_get_range_own(MrwPad *pad, guint64 offset, guint size, GBytes **buffer) {
  *buffer = nullptr;
  MrwPadPrivate *priv = pad_priv(pad);
  if (priv->getrange == nullptr)
    return MRW_FLOW_ERROR;
  return priv->getrange(pad, mrw_object_get_parent(MRW_OBJECT(pad)), offset, size, buffer);
}

gboolean mrw_pad_has_getrange(MrwPad *pad) { return pad_priv(pad)->getrange != nullptr; }

// Builds the path from the top down by recursion, and the caller frees the result. For a pad "src"
// in an element "dec" in a bin "pipe", the steps give "/pipe", "/pipe/dec" and "/pipe/dec:src". A
// pad without a parent gives "/src".
gchar *mrw_object_get_path_string(MrwObject *object) {
  const gchar *name = mrw_object_get_name(object);
  MrwObject *parent = mrw_object_get_parent(object);
  g_autofree gchar *above = parent ? mrw_object_get_path_string(parent) : g_strdup("");
  // A pad joins its element with ":", everything else its parent with "/".
  const gchar *sep = MRW_IS_PAD(object) && parent ? ":" : "/";
  return g_strconcat(above, sep, name ? name : "", nullptr);
}

// FALSE covers both an unlinked pad and a peer with no length function, and in these cases *length
// is not written.
gboolean mrw_pad_peer_query_length(MrwPad *pad, guint64 *length) {
  MrwPad *peer = pad_priv(pad)->peer;
  if (peer == nullptr || pad_priv(peer)->query_length == nullptr)
    return FALSE;
  return pad_priv(peer)->query_length(peer, mrw_object_get_parent(MRW_OBJECT(peer)), length);
}

/* ---- URI handler interface ---- */

G_DEFINE_INTERFACE(MrwURIHandler, mrw_uri_handler, G_TYPE_OBJECT)

static void mrw_uri_handler_default_init(MrwURIHandlerInterface *) {}

// The interface function is given the handler's type and not the instance, so its answer holds for
// the type as a whole. The same goes for the protocols below.
MrwURIType mrw_uri_handler_get_uri_type(MrwURIHandler *handler) {
  MrwURIHandlerInterface *iface = MRW_URI_HANDLER_GET_IFACE(handler);
  return iface->get_type ? iface->get_type(G_OBJECT_TYPE(handler)) : MRW_URI_UNKNOWN;
}

const gchar *const *mrw_uri_handler_get_protocols(MrwURIHandler *handler) {
  MrwURIHandlerInterface *iface = MRW_URI_HANDLER_GET_IFACE(handler);
  return iface->get_protocols ? iface->get_protocols(G_OBJECT_TYPE(handler)) : nullptr;
}

gchar *mrw_uri_handler_get_uri(MrwURIHandler *handler) {
  MrwURIHandlerInterface *iface = MRW_URI_HANDLER_GET_IFACE(handler);
  return iface->get_uri ? iface->get_uri(handler) : nullptr;
}

gboolean mrw_uri_handler_set_uri(MrwURIHandler *handler, const gchar *uri, GError **error) {
  MrwURIHandlerInterface *iface = MRW_URI_HANDLER_GET_IFACE(handler);
  // The error is filled in here only when the handler has no set_uri. Otherwise the handler's own
  // function reports both the result and the error.
  if (iface->set_uri == nullptr) {
    g_set_error(error, MRW_RESOURCE_ERROR, MRW_RESOURCE_ERROR_SETTINGS, "URI can not be set");
    return FALSE;
  }
  return iface->set_uri(handler, uri, error);
}
