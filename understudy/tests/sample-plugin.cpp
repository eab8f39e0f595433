/* A plugin file for the tests: elements whose properties, pads, signals and metadata reach
 * every branch of an element description, loaded from the plugin path like any other. */
#include <mrw/mrw.h>

#include <gmodule.h>

#include <cstring>

// Defines a loadable plugin with a decoder, a sink, an encoder, a bin and a type finder, each
// giving an element description something different to show. The module exports one descriptor,
// whose init function, samples_init, registers the element types and the finder. The decoder holds
// most of the variety: its class set-up fills a shared table of property specs, each instance sets
// up one value slot per spec from that table, and the generic accessors copy to and from those
// slots by property id. The other elements do little more than carry metadata, flags, an interface
// or a child.
static const GParamFlags rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

/* ---- a pad type with a property of its own ---- */

#define SAMPLE_TYPE_PAD (sample_pad_get_type())
G_DECLARE_FINAL_TYPE(SamplePad, sample_pad, SAMPLE, PAD, MrwPad)
struct _SamplePad {
  // GObject casts between a type and its parent by pointer, so the parent instance has to be the
  // first member.
  MrwPad parent_instance;
  gdouble gain;
};
G_DEFINE_TYPE(SamplePad, sample_pad, MRW_TYPE_PAD)

static void sample_pad_set_property(GObject *obj, guint, const GValue *value, GParamSpec *) {
  // The id is ignored because the class installs a single property.
  SAMPLE_PAD(obj)->gain = g_value_get_double(value);
}
static void sample_pad_get_property(GObject *obj, guint, GValue *value, GParamSpec *) {
  g_value_set_double(value, SAMPLE_PAD(obj)->gain);
}
static void sample_pad_class_init(SamplePadClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  // The accessors must be in place before the property is installed, since GObject refuses a
  // readable or writable property on a class that lacks them.
  oc->set_property = sample_pad_set_property;
  oc->get_property = sample_pad_get_property;
  g_object_class_install_property(
      oc, 1,
      g_param_spec_double("gain", "Gain", "Gain of the stream", 0, 10, 1,
                          static_cast<GParamFlags>(rw | MRW_PARAM_CONTROLLABLE | MRW_PARAM_MUTABLE_PLAYING)));
}
static void sample_pad_init(SamplePad *) {}

/* ---- a decoder with one property of each value type ---- */

static GType sample_modes_get_type() {
  // Zero means not registered yet; afterwards it holds the type id.
  static gsize id = 0;
  // A combined value last, so that naming a value from its bits meets it first.
  static const GFlagsValue values[] = {{1, "Alpha mode", "alpha"},
                                       {2, "Beta mode", "beta"},
                                       {4, "Gamma mode", "gamma"},
                                       {3, "Alpha and beta", "alpha-beta"},
                                       {0, nullptr, nullptr}};
  // One caller registers the type while others that arrive meanwhile wait, because a type name can
  // be registered only once.
  if (g_once_init_enter(&id))
    g_once_init_leave(&id, g_flags_register_static("SampleModes", values));
  return id;
}

#define SAMPLE_TYPE_DEC (sample_dec_get_type())
G_DECLARE_FINAL_TYPE(SampleDec, sample_dec, SAMPLE, DEC, MrwElement)
struct _SampleDec {
  MrwElement parent_instance;
  // Slot 0 stays unused, since GObject property ids start at 1.
  GValue values[16]; // zero-filled by GObject; index = property id
};
G_DEFINE_TYPE(SampleDec, sample_dec, MRW_TYPE_ELEMENT)

static void sample_dec_set_property(GObject *obj, guint id, const GValue *value, GParamSpec *) {
  // g_value_copy needs a destination already initialised with a fitting type, which
  // sample_dec_init sees to for slots 1 to 15. It releases what the slot held before.
  g_value_copy(value, &SAMPLE_DEC(obj)->values[id]);
}
static void sample_dec_get_property(GObject *obj, guint id, GValue *value, GParamSpec *) {
  g_value_copy(&SAMPLE_DEC(obj)->values[id], value);
}

// Filled by the class set-up and read by the instance set-up; GObject runs the first before any
// instance exists. The index is the property id, so entry 0 stays null.
static GParamSpec *dec_specs[16];

// Slot 0 was never initialised, and unsetting such a value is an error, hence the G_IS_VALUE test.
// The parent's finalize comes last because it frees the instance that holds the slots.
static void sample_dec_finalize(GObject *obj) {
  for (GValue &v : SAMPLE_DEC(obj)->values)
    if (G_IS_VALUE(&v))
      g_value_unset(&v);
  G_OBJECT_CLASS(sample_dec_parent_class)->finalize(obj);
}

// Class handler of the "flush" action signal; its result is what an emission returns when no other
// handler is connected.
static gboolean sample_dec_flush(SampleDec *, const gchar *) { return TRUE; }

static void sample_dec_class_init(SampleDecClass *klass) {
  GObjectClass *oc = G_OBJECT_CLASS(klass);
  oc->set_property = sample_dec_set_property;
  oc->get_property = sample_dec_get_property;
  oc->finalize = sample_dec_finalize;
  g_autoptr(MrwCaps) caps = mrw_caps_from_string("audio/x-raw, rate=(int)8000; audio/x-alaw");
  // Without the readable flag GObject refuses to read the property, though its spec still carries
  // a default.
  GParamFlags wo = static_cast<GParamFlags>(G_PARAM_WRITABLE | G_PARAM_STATIC_STRINGS);
  dec_specs[1] = g_param_spec_long("a-long", "A long", "A long value", -5, 5, 1, rw);
  dec_specs[2] = g_param_spec_ulong("a-ulong", "A ulong", "An unsigned long value", 0, 9, 2, rw);
  dec_specs[3] = g_param_spec_int64("a-int64", "An int64", "A 64-bit value", G_MININT64, G_MAXINT64, -3, rw);
  dec_specs[4] = g_param_spec_uint64("a-uint64", "A uint64", "An unsigned 64-bit value", 0, G_MAXUINT64, 4, rw);
  dec_specs[5] = g_param_spec_double("a-double", "A double", "A double value", -1, 1, 0.5, rw);
  dec_specs[6] = g_param_spec_char("a-char", "A char", "A char value", 'a', 'z', 'q', rw);
  dec_specs[7] = g_param_spec_boxed("a-caps", "Caps", "Accepted caps", MRW_TYPE_CAPS, rw);
  dec_specs[8] = g_param_spec_boxed("a-structure", "Structure", "Settings", MRW_TYPE_STRUCTURE, rw);
  // A pointer spec has no default but null, and GObject neither copies nor frees what the pointer
  // refers to.
  dec_specs[9] = g_param_spec_pointer("a-pointer", "Pointer", "Opaque data", rw);
  dec_specs[10] = g_param_spec_string("secret", "Secret", "Written, never read", "hidden", wo);
  dec_specs[11] = g_param_spec_boolean("old-switch", "Old switch", "Kept for old users", FALSE,
                                       static_cast<GParamFlags>(rw | G_PARAM_DEPRECATED));
  dec_specs[12] = g_param_spec_int("volume", "Volume", "Volume in steps", 0, 10, 5,
                                   static_cast<GParamFlags>(rw | MRW_PARAM_CONTROLLABLE | MRW_PARAM_MUTABLE_PAUSED));
  // Readable only, so a caller cannot set it and it keeps the default 0 given to its slot.
  dec_specs[13] = g_param_spec_uint(
      "hint", "Hint", "Only on some systems", 0, 3, 0,
      static_cast<GParamFlags>(G_PARAM_READABLE | MRW_PARAM_CONDITIONALLY_AVAILABLE | G_PARAM_STATIC_STRINGS));
  // For a GType property, G_TYPE_NONE as the base means that any type is accepted.
  dec_specs[14] = g_param_spec_gtype("a-gtype", "A type", "A type id", G_TYPE_NONE, rw);
  // The default 7 is 1 + 2 + 4, so alpha, beta and gamma are all set.
  dec_specs[15] = g_param_spec_flags("modes", "Modes", "Modes in use", sample_modes_get_type(), 7, rw);
  // Installing under the array index keeps property id, spec and value slot in step. A new
  // property needs a larger bound here, in sample_dec_init and in both arrays.
  for (guint i = 1; i < 16; ++i)
    g_object_class_install_property(oc, i, dec_specs[i]);
  // A plain notification with two arguments and no class handler: the 0 after the flags is the
  // offset of a class method, and means there is none.
  g_signal_new("level", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
               G_TYPE_DOUBLE, G_TYPE_STRING);
  // The handler is passed as a function because the class struct of a final type has no method
  // slot of its own to point to. The action flag lets outside code emit the signal.
  g_signal_new_class_handler("flush", G_TYPE_FROM_CLASS(klass),
                             static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION),
                             G_CALLBACK(sample_dec_flush), nullptr, nullptr, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
  // An action with neither arguments nor a handler, so emitting it does nothing until someone
  // connects.
  g_signal_new("reset", G_TYPE_FROM_CLASS(klass), static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), 0,
               nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  mrw_element_class_set_metadata(ec, "Sample Decoder", "Codec/Decoder/Audio", "Decodes sample audio",
                                 "The test authors");
  static const MrwStaticPadTemplate sink = {"sink", MRW_PAD_SINK, MRW_PAD_ALWAYS,
                                            "audio/x-sample, rate=(int)44100, channels=(int)2, layout=interleaved"};
  // A template for pads that come and go; sample_dec_init creates no pad from it.
  static const MrwStaticPadTemplate src = {"src_%u", MRW_PAD_SRC, MRW_PAD_SOMETIMES,
                                           "audio/x-raw, format=S16LE, rate=(int)44100"};
  mrw_element_class_add_static_pad_template(ec, &sink);
  // Naming the pad type ties this template to SamplePad and so to its "gain" property.
  mrw_element_class_add_static_pad_template_with_type(ec, &src, SAMPLE_TYPE_PAD);
  (void)caps;
}

static void sample_dec_init(SampleDec *self) {
  for (guint i = 1; i < 16; ++i) {
    // The slot takes its type from the spec before the default is written, as a GValue cannot be
    // filled while it has no type.
    g_value_init(&self->values[i], G_PARAM_SPEC_VALUE_TYPE(dec_specs[i]));
    g_param_value_set_default(dec_specs[i], &self->values[i]);
  }
  // Boxed specs default to null, so caps and structure get real values here. Taking them hands
  // ownership to the slots, and finalize frees them through g_value_unset.
  g_value_take_boxed(&self->values[7], mrw_caps_from_string("audio/x-raw, rate=(int)8000; audio/x-alaw"));
  g_value_take_boxed(&self->values[8], mrw_structure_from_string("settings, level=(int)3, mode=fast"));
  mrw_element_add_pad(MRW_ELEMENT(self),
                      mrw_pad_new_from_static_template(
                          [] {
                            // Static storage keeps the template valid after the lambda returns its
                            // address. The pad itself accepts ANY, while the class's template for
                            // "sink" lists one format.
                            static const MrwStaticPadTemplate t = {"sink", MRW_PAD_SINK, MRW_PAD_ALWAYS, "ANY"};
                            return &t;
                          }(),
                          "sink"));
}

/* ---- a sink that handles URIs and clocks, documented elsewhere ---- */

#define SAMPLE_TYPE_SINK (sample_sink_get_type())
G_DECLARE_FINAL_TYPE(SampleSink, sample_sink, SAMPLE, SINK, MrwElement)
struct _SampleSink {
  MrwElement parent_instance;
};
// The interface functions receive the type and not an instance, so URI support can be examined
// without creating the element.
static MrwURIType sample_sink_uri_type(GType) { return MRW_URI_SINK; }
static const gchar *const *sample_sink_protocols(GType) {
  // The list ends with a null pointer, and is static because its address is returned to the
  // caller.
  static const gchar *const protocols[] = {"sample", "sample-net", nullptr};
  return protocols;
}
static void sample_sink_uri_init(MrwURIHandlerInterface *iface) {
  iface->get_type = sample_sink_uri_type;
  iface->get_protocols = sample_sink_protocols;
}
// The interface is attached while the type is being registered, so its init function must be
// declared above this macro.
G_DEFINE_TYPE_WITH_CODE(SampleSink, sample_sink, MRW_TYPE_ELEMENT,
                        G_IMPLEMENT_INTERFACE(MRW_TYPE_URI_HANDLER, sample_sink_uri_init))
static void sample_sink_class_init(SampleSinkClass *klass) {
  MrwElementClass *ec = MRW_ELEMENT_CLASS(klass);
  mrw_element_class_set_metadata(ec, "Sample Sink", "Sink/Audio", "Plays sample audio", "The test authors");
  mrw_element_class_add_metadata(ec, "doc-uri", "https://example.org/samplesink");
}
static void sample_sink_init(SampleSink *self) {
  // The flags belong to the instance and not the class, so they can be seen only on an element
  // that has been created.
  mrw_element_set_flags(MRW_ELEMENT(self),
                        MRW_ELEMENT_FLAG_SINK | MRW_ELEMENT_FLAG_REQUIRE_CLOCK | MRW_ELEMENT_FLAG_PROVIDE_CLOCK);
}

/* ---- an encoder without the template its role needs ---- */

#define SAMPLE_TYPE_ENC (sample_enc_get_type())
G_DECLARE_FINAL_TYPE(SampleEnc, sample_enc, SAMPLE, ENC, MrwElement)
struct _SampleEnc {
  MrwElement parent_instance;
};
G_DEFINE_TYPE(SampleEnc, sample_enc, MRW_TYPE_ELEMENT)
static void sample_enc_class_init(SampleEncClass *klass) {
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Sample Encoder", "Codec/Encoder/Audio", "Encodes nothing",
                                 "The test authors");
}
static void sample_enc_init(SampleEnc *) {}

/* ---- a bin that comes with a child ---- */

#define SAMPLE_TYPE_BIN (sample_bin_get_type())
G_DECLARE_FINAL_TYPE(SampleBin, sample_bin, SAMPLE, BIN, MrwBin)
struct _SampleBin {
  MrwBin parent_instance;
};
G_DEFINE_TYPE(SampleBin, sample_bin, MRW_TYPE_BIN)
static void sample_bin_class_init(SampleBinClass *klass) {
  mrw_element_class_set_metadata(MRW_ELEMENT_CLASS(klass), "Sample Bin", "Generic/Bin", "Holds a sink",
                                 "The test authors");
}
static void sample_bin_init(SampleBin *self) {
  // The child is made during instance set-up, so a new bin has "inner" before its creator can add
  // anything.
  mrw_bin_add(MRW_BIN(self), mrw_element_factory_make("fakesink", "inner"));
}

static void sample_find(MrwTypeFind *find, gpointer) {
  // The pointer is tested before use: if the peek yields none, nothing is suggested.
  const guint8 *p = mrw_type_find_peek(find, 0, 6);
  // memcmp compares exactly six bytes, as stream data has no terminating zero to stop at.
  if (p && memcmp(p, "SAMPLE", 6) == 0)
    mrw_type_find_suggest_empty_simple(find, MRW_TYPE_FIND_MAXIMUM, "audio/x-sample");
}

static gboolean samples_init(MrwPlugin *plugin) {
  mrw_plugin_add_status_info(plugin, "loaded for the tests");
  mrw_plugin_add_status_warning(plugin, "not for real use");
  mrw_element_type_set_skip_documentation(SAMPLE_TYPE_ENC);
  g_autoptr(MrwCaps) caps = mrw_caps_new_empty_simple("audio/x-sample");
  // The chain stops at the first registration that fails and reports the failure, leaving the
  // later ones untried.
  return mrw_element_register(plugin, "sampledec", 192, SAMPLE_TYPE_DEC) &&
         mrw_element_register(plugin, "samplesink", 100, SAMPLE_TYPE_SINK) &&
         mrw_element_register(plugin, "sampleenc", 300, SAMPLE_TYPE_ENC) &&
         mrw_element_register(plugin, "samplebin", MRW_RANK_NONE, SAMPLE_TYPE_BIN) &&
         mrw_type_find_register(plugin, "sample", MRW_RANK_SECONDARY, sample_find, nullptr, caps, nullptr, nullptr);
}

// A const object at namespace scope has internal linkage in C++, so this earlier declaration is
// what makes the symbol external, unmangled and exported for the module loader to find.
extern "C" G_MODULE_EXPORT const MrwPluginDesc mrw_plugin_desc;
const MrwPluginDesc mrw_plugin_desc = {1,
                                       29,
                                       "samples",
                                       "Elements for the tests",
                                       samples_init,
                                       "1.30.1",
                                       "MIT",
                                       "sample-module",
                                       "Morwen test samples",
                                       "https://samples.morwen.example/documentation/",
                                       "2026-05-01",
                                       {}};
