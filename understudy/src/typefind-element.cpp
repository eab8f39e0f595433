/* The type-find element: holds the start of a stream until the type finders name it, announces
 * the type (the "caps" property and "have-type"), then passes the whole stream through. */
#include "core-elements.h"

// Collects incoming bytes until the media type of the stream can be settled, then announces it and
// becomes a plain pass-through. The chain function gathers data and calls type_find_decide once
// caps are forced, the whole stream is held or the window is full; end of stream forces the
// decision for what is left. The caps field doubles as the state: null means still collecting, set
// means buffers go straight on. Going from paused to ready clears the caps and the held bytes, so
// that the next stream is examined afresh.
G_DECLARE_FINAL_TYPE(MrwTypeFindElement, mrw_type_find_element, MRW, TYPE_FIND_ELEMENT, MrwElement)
struct _MrwTypeFindElement {
  MrwElement parent_instance;
  MrwCaps *caps;
  // When set, the type finders are skipped and these caps are announced at the first buffer, or at
  // the end of an empty stream.
  MrwCaps *force_caps;
  // A best match below this probability is treated as no match.
  guint minimum;
  GByteArray *held; // the start of the stream, until its type is known
  MrwPad *sink;
  MrwPad *src;
};
G_DEFINE_TYPE(MrwTypeFindElement, mrw_type_find_element, MRW_TYPE_ELEMENT)
static guint have_type_signal = 0;

// GObject property ids must be above zero, hence the unused first entry.
enum { TYPEFIND_PROP_0, TYPEFIND_PROP_CAPS, TYPEFIND_PROP_MINIMUM, TYPEFIND_PROP_FORCE_CAPS };

// How much of the start of a stream the type finders get to see.
static const guint type_find_window = 64 * 1024;

static void mrw_type_find_element_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *pspec) {
  MrwTypeFindElement *self = MRW_TYPE_FIND_ELEMENT(obj);
  switch (id) {
  case TYPEFIND_PROP_MINIMUM:
    self->minimum = g_value_get_uint(value);
    break;
  case TYPEFIND_PROP_FORCE_CAPS:
    // The old caps are released before the new ones are taken. Setting null is allowed and brings
    // back normal detection.
    g_clear_pointer(&self->force_caps, mrw_caps_unref);
    self->force_caps = static_cast<MrwCaps *>(g_value_dup_boxed(value));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

static void mrw_type_find_element_get_property(GObject *obj, guint id, GValue *value, GParamSpec *pspec) {
  MrwTypeFindElement *self = MRW_TYPE_FIND_ELEMENT(obj);
  switch (id) {
  // The value gets a copy of its own; it is null until a type has been decided.
  case TYPEFIND_PROP_CAPS:
    g_value_set_boxed(value, self->caps);
    break;
  case TYPEFIND_PROP_MINIMUM:
    g_value_set_uint(value, self->minimum);
    break;
  case TYPEFIND_PROP_FORCE_CAPS:
    g_value_set_boxed(value, self->force_caps);
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID(obj, id, pspec);
  }
}

// Names the type of what is held (all of the stream when at_end) and hands it downstream; from
// then on buffers pass straight through.
static MrwFlowReturn type_find_decide(MrwTypeFindElement *self, bool at_end) {
  MrwElement *e = MRW_ELEMENT(self);
  // A separate reference is held for the length of this function, so every way out releases it and
  // the property keeps its own.
  g_autoptr(MrwCaps) caps = self->force_caps ? mrw_caps_ref(self->force_caps) : nullptr;
  // Forced caps are announced as certain, as no finder runs to give a probability.
  guint probability = MRW_TYPE_FIND_MAXIMUM;
  if (caps == nullptr) {
    // Only detection needs data. With forced caps an empty stream is not an error and goes on to
    // announce the type.
    if (self->held->len == 0) {
      mrw_element_post_error(e, MRW_STREAM_ERROR, MRW_STREAM_ERROR_NO_DATA, nullptr, "Stream contains no data.");
      return MRW_FLOW_ERROR;
    }
    guint64 length = 0;
    // If upstream cannot tell the length, it is known only at the end, when it equals what is
    // held. Otherwise 0 stands for unknown, and because that differs from the held size,
    // mrw_type_find_peek refuses offsets counted from the end.
    if (!mrw_pad_peer_query_length(self->sink, &length))
      length = at_end ? self->held->len : 0;
    MrwTypeFind find = {self->held->data, self->held->len, length, 0, nullptr};
    mrw_type_find_run(&find);
    // Takes over the reference that the search left in find, so it must not be released a second
    // time.
    caps = find.best_caps;
    probability = find.best_probability;
    if (caps == nullptr || probability < self->minimum) {
      mrw_element_post_error(e, MRW_STREAM_ERROR, MRW_STREAM_ERROR_TYPE_NOT_FOUND, nullptr,
                             "Could not determine type of stream.");
      return MRW_FLOW_ERROR;
    }
  }
  // Stored before the notification and the signal, so that handlers reading the "caps" property
  // already see the new type.
  self->caps = mrw_caps_ref(caps);
  g_object_notify(G_OBJECT(self), "caps");
  // Emitted before any data is pushed, which lets listeners react to the type before the first
  // bytes move downstream.
  g_signal_emit(self, have_type_signal, 0, probability, caps);
  // Reached with nothing held when caps are forced and the stream ends without data; there is then
  // no buffer to push.
  if (self->held->len == 0)
    return MRW_FLOW_OK;
  // This consumes the byte array and turns it into one buffer without the element keeping a share.
  // A fresh array must follow, since the state change and finalize both expect held to be
  // non-null.
  g_autoptr(GBytes) head = g_byte_array_free_to_bytes(self->held);
  self->held = g_byte_array_new();
  return mrw_pad_push(self->src, head);
}

static MrwFlowReturn type_find_chain(MrwPad *, MrwObject *parent, GBytes *buffer) {
  MrwTypeFindElement *self = MRW_TYPE_FIND_ELEMENT(parent);
  if (self->caps != nullptr)
    return mrw_pad_push(self->src, buffer);
  gsize size = 0;
  auto *data = static_cast<const guint8 *>(g_bytes_get_data(buffer, &size));
  // The bytes are copied, so the incoming buffer need not outlive this call.
  g_byte_array_append(self->held, data, (guint)size);
  guint64 length = 0;
  // Lets short streams be decided without waiting for the end. With a known length of 10000 and
  // buffers of 4096, the third buffer of 1808 bytes completes it; with no known length, the
  // sixteenth full buffer reaches the 65536-byte window.
  bool whole = mrw_pad_peer_query_length(self->sink, &length) && self->held->len >= length;
  if (self->force_caps != nullptr || whole || self->held->len >= type_find_window)
    return type_find_decide(self, whole);
  return MRW_FLOW_OK;
}

// Streams that were too short to fill the window and had no known length are decided here. If that
// fails, the error is returned and end of stream is not passed on.
static MrwFlowReturn type_find_eos(MrwPad *, MrwObject *parent) {
  MrwTypeFindElement *self = MRW_TYPE_FIND_ELEMENT(parent);
  if (self->caps == nullptr) {
    MrwFlowReturn flow = type_find_decide(self, true);
    if (flow != MRW_FLOW_OK)
      return flow;
  }
  return mrw_pad_push_eos(self->src);
}

static MrwStateChangeReturn mrw_type_find_element_change_state(MrwElement *e, MrwStateChange transition) {
  MrwTypeFindElement *self = MRW_TYPE_FIND_ELEMENT(e);
  // Only what was learned from the stream is reset; the minimum and the forced caps are settings
  // and survive.
  if (transition == MRW_STATE_CHANGE_PAUSED_TO_READY) {
    g_clear_pointer(&self->caps, mrw_caps_unref);
    g_byte_array_set_size(self->held, 0);
  }
  return MRW_ELEMENT_CLASS(mrw_type_find_element_parent_class)->change_state(e, transition);
}

static void mrw_type_find_element_finalize(GObject *obj) {
  MrwTypeFindElement *self = MRW_TYPE_FIND_ELEMENT(obj);
  g_clear_pointer(&self->caps, mrw_caps_unref);
  g_clear_pointer(&self->force_caps, mrw_caps_unref);
  // No null check is needed, as init creates the array and type_find_decide replaces it at once
  // whenever it gives it away.
  g_byte_array_unref(self->held);
  G_OBJECT_CLASS(mrw_type_find_element_parent_class)->finalize(obj);
}

static void mrw_type_find_element_class_init(MrwTypeFindElementClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = mrw_type_find_element_set_property;
  oc->get_property = mrw_type_find_element_get_property;
  oc->finalize = mrw_type_find_element_finalize;
  // Readable only, in keeping with the setter, which has no case for it.
  g_object_class_install_property(
      oc, TYPEFIND_PROP_CAPS,
      g_param_spec_boxed("caps", "caps", "detected capabilities in stream", MRW_TYPE_CAPS,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(oc, TYPEFIND_PROP_MINIMUM,
                                  g_param_spec_uint("minimum", "minimum", "minimum probability required to accept caps",
                                                    MRW_TYPE_FIND_MINIMUM, MRW_TYPE_FIND_MAXIMUM, MRW_TYPE_FIND_MINIMUM,
                                                    rw_flags));
  g_object_class_install_property(oc, TYPEFIND_PROP_FORCE_CAPS,
                                  g_param_spec_boxed("force-caps", "force caps", "force caps without doing a typefind",
                                                     MRW_TYPE_CAPS,
                                                     static_cast<GParamFlags>(rw_flags | MRW_PARAM_MUTABLE_READY)));
  // The two arguments are the probability and the caps, in the order in which type_find_decide
  // emits them.
  have_type_signal = g_signal_new("have-type", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                  nullptr, G_TYPE_NONE, 2, G_TYPE_UINT, MRW_TYPE_CAPS);
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  ec->change_state = mrw_type_find_element_change_state;
  mrw_element_class_set_metadata(ec, "TypeFind", "Generic", "Finds the media type of a stream",
                                 "The Morwen developers");
  mrw_element_class_add_static_pad_template(ec, &any_sink);
  mrw_element_class_add_static_pad_template(ec, &any_src);
}

static void mrw_type_find_element_init(MrwTypeFindElement *self) {
  // Starts at the lowest accepted probability, matching the default declared for the property.
  self->minimum = MRW_TYPE_FIND_MINIMUM;
  self->held = g_byte_array_new();
  self->sink = add_template_pad(MRW_ELEMENT(self), "sink");
  mrw_pad_set_chain_function(self->sink, type_find_chain);
  mrw_pad_set_eos_function(self->sink, type_find_eos);
  self->src = add_template_pad(MRW_ELEMENT(self), "src");
}
