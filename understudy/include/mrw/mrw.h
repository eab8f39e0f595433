/* The stand-in media framework that the command-line front ends link: initialisation, caps,
 * pads, elements and bins with their state machine, the bus, plugins and the registry of
 * element factories, type finders and tracers. One header holds the whole C interface. */
#pragma once

#include <glib-object.h>
#include <stdarg.h>

G_BEGIN_DECLS

/* ---- initialisation, version, printing, debug log ---- */

/* The framework's options; parsing a command line with them added initialises the framework. */
GOptionGroup *mrw_init_get_option_group(void);
/* Initialises the framework (registry loaded) outside option parsing; argc/argv may be NULL. */
void mrw_init(int *argc, char ***argv);
gboolean mrw_is_initialized(void);
void mrw_deinit(void);
/* Newly allocated text naming the framework and its version. */
gchar *mrw_version_string(void);
void mrw_version(guint *major, guint *minor, guint *micro);

void mrw_print(const gchar *format, ...) G_GNUC_PRINTF(1, 2);
void mrw_printerr(const gchar *format, ...) G_GNUC_PRINTF(1, 2);
gchar *mrw_info_strdup_vprintf(const gchar *format, va_list args) G_GNUC_PRINTF(1, 0);
gchar *mrw_info_strdup_printf(const gchar *format, ...) G_GNUC_PRINTF(1, 2);

typedef enum {
  MRW_LEVEL_NONE = 0,
  MRW_LEVEL_ERROR = 1,
  MRW_LEVEL_WARNING = 2,
  MRW_LEVEL_FIXME = 3,
  MRW_LEVEL_INFO = 4,
  MRW_LEVEL_DEBUG = 5,
  MRW_LEVEL_LOG = 6,
} MrwDebugLevel;

/* The threshold comes from MRW_DEBUG (a number) or the option --mrw-debug-level. */
MrwDebugLevel mrw_debug_get_default_threshold(void);
void mrw_debug_set_default_threshold(MrwDebugLevel level);
void mrw_debug_log(MrwDebugLevel level, const gchar *file, const gchar *function, gint line, GObject *object,
                   const gchar *format, ...) G_GNUC_PRINTF(6, 7);
#define MRW_LOG_AT(level, obj, ...)                                                                                    \
  G_STMT_START {                                                                                                       \
    if (mrw_debug_get_default_threshold() >= (level))                                                                  \
      mrw_debug_log((level), __FILE__, G_STRFUNC, __LINE__, (GObject *)(obj), __VA_ARGS__);                            \
  }                                                                                                                    \
  G_STMT_END
#define MRW_ERROR_OBJECT(obj, ...) MRW_LOG_AT(MRW_LEVEL_ERROR, obj, __VA_ARGS__)
#define MRW_WARNING_OBJECT(obj, ...) MRW_LOG_AT(MRW_LEVEL_WARNING, obj, __VA_ARGS__)
#define MRW_DEBUG_OBJECT(obj, ...) MRW_LOG_AT(MRW_LEVEL_DEBUG, obj, __VA_ARGS__)
#define MRW_ERROR(...) MRW_ERROR_OBJECT(NULL, __VA_ARGS__)
#define MRW_DEBUG(...) MRW_DEBUG_OBJECT(NULL, __VA_ARGS__)

/* Error domains of messages posted on the bus. */
#define MRW_CORE_ERROR (mrw_core_error_quark())
#define MRW_RESOURCE_ERROR (mrw_resource_error_quark())
#define MRW_STREAM_ERROR (mrw_stream_error_quark())
GQuark mrw_core_error_quark(void);
GQuark mrw_resource_error_quark(void);
GQuark mrw_stream_error_quark(void);
typedef enum { MRW_CORE_ERROR_FAILED = 1, MRW_CORE_ERROR_STATE_CHANGE, MRW_CORE_ERROR_PAD } MrwCoreError;
typedef enum {
  MRW_RESOURCE_ERROR_FAILED = 1,
  MRW_RESOURCE_ERROR_NOT_FOUND,
  MRW_RESOURCE_ERROR_OPEN_READ,
  MRW_RESOURCE_ERROR_READ,
  MRW_RESOURCE_ERROR_SETTINGS,
} MrwResourceError;
typedef enum {
  MRW_STREAM_ERROR_FAILED = 1,
  MRW_STREAM_ERROR_TYPE_NOT_FOUND,
  MRW_STREAM_ERROR_NO_DATA,
} MrwStreamError;

/* ---- structures and caps ---- */

typedef struct _MrwStructure MrwStructure;
typedef struct _MrwCaps MrwCaps;

#define MRW_TYPE_STRUCTURE (mrw_structure_get_type())
#define MRW_TYPE_CAPS (mrw_caps_get_type())
GType mrw_structure_get_type(void);
GType mrw_caps_get_type(void);

MrwStructure *mrw_structure_new_empty(const gchar *name);
/* Field name, GType, value, ..., NULL (as g_object_set with types). */
MrwStructure *mrw_structure_new(const gchar *name, const gchar *first_field, ...) G_GNUC_NULL_TERMINATED;
MrwStructure *mrw_structure_copy(const MrwStructure *structure);
void mrw_structure_free(MrwStructure *structure);
const gchar *mrw_structure_get_name(const MrwStructure *structure);
gboolean mrw_structure_has_name(const MrwStructure *structure, const gchar *name);
void mrw_structure_set_value(MrwStructure *structure, const gchar *field, const GValue *value);
void mrw_structure_take_value(MrwStructure *structure, const gchar *field, GValue *value);
const GValue *mrw_structure_get_value(const MrwStructure *structure, const gchar *field);
void mrw_structure_remove_field(MrwStructure *structure, const gchar *field);
guint mrw_structure_n_fields(const MrwStructure *structure);
const gchar *mrw_structure_nth_field_name(const MrwStructure *structure, guint index);
typedef gboolean (*MrwStructureForeachFunc)(const gchar *field, const GValue *value, gpointer user_data);
/* Stops early (returning FALSE) when the function returns FALSE. */
gboolean mrw_structure_foreach(const MrwStructure *structure, MrwStructureForeachFunc func, gpointer user_data);
gchar *mrw_structure_to_string(const MrwStructure *structure);
/* Parses "name, field=(type)value, ..." (a closing ";" allowed); NULL on malformed text. An
 * untyped value is an int, a double, a truth value or a string, whichever reads first (a quoted
 * one is a string); "{ a, "b c" }" is a list of strings (G_TYPE_STRV). */
MrwStructure *mrw_structure_from_string(const gchar *text);

/* Text form of a value as used in caps and structures; NULL for values without one. */
gchar *mrw_value_serialize(const GValue *value);
/* Reads text into a value of the value's (already set) type. */
gboolean mrw_value_deserialize(GValue *value, const gchar *text);

/* Caps are reference counted; a caps with more than one reference is not writable. */
MrwCaps *mrw_caps_new_empty(void);
MrwCaps *mrw_caps_new_any(void);
MrwCaps *mrw_caps_new_empty_simple(const gchar *media_type);
MrwCaps *mrw_caps_ref(MrwCaps *caps);
void mrw_caps_unref(MrwCaps *caps);
MrwCaps *mrw_caps_copy(const MrwCaps *caps);
MrwCaps *mrw_caps_make_writable(MrwCaps *caps);
gboolean mrw_caps_is_writable(const MrwCaps *caps);
gboolean mrw_caps_is_any(const MrwCaps *caps);
gboolean mrw_caps_is_empty(const MrwCaps *caps);
guint mrw_caps_get_size(const MrwCaps *caps);
MrwStructure *mrw_caps_get_structure(const MrwCaps *caps, guint index);
/* Features of a structure: NULL means system memory; "ANY" is the any-features marker. */
const gchar *mrw_caps_get_features(const MrwCaps *caps, guint index);
void mrw_caps_append_structure(MrwCaps *caps, MrwStructure *structure);
void mrw_caps_append_structure_full(MrwCaps *caps, MrwStructure *structure, const gchar *features);
gchar *mrw_caps_to_string(const MrwCaps *caps);
/* "ANY", "EMPTY", "NONE" or structures separated by "; "; NULL on malformed text. */
MrwCaps *mrw_caps_from_string(const gchar *text);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(MrwCaps, mrw_caps_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(MrwStructure, mrw_structure_free)

/* ---- fractions and value arrays ---- */

/* A fraction value (numerator over a positive denominator). */
#define MRW_TYPE_FRACTION (mrw_fraction_get_type())
GType mrw_fraction_get_type(void);
void mrw_value_set_fraction(GValue *value, gint numerator, gint denominator);
gint mrw_value_get_fraction_numerator(const GValue *value);   /* 0 when unset */
gint mrw_value_get_fraction_denominator(const GValue *value); /* 1 when unset */

typedef struct {
  GParamSpec parent_instance;
  gint min_num, min_den;
  gint max_num, max_den;
  gint def_num, def_den;
} MrwParamSpecFraction;
#define MRW_TYPE_PARAM_FRACTION (mrw_param_spec_fraction_get_type())
#define MRW_IS_PARAM_SPEC_FRACTION(pspec) (G_TYPE_CHECK_INSTANCE_TYPE((pspec), MRW_TYPE_PARAM_FRACTION))
#define MRW_PARAM_SPEC_FRACTION(pspec)                                                                                 \
  (G_TYPE_CHECK_INSTANCE_CAST((pspec), MRW_TYPE_PARAM_FRACTION, MrwParamSpecFraction))
GType mrw_param_spec_fraction_get_type(void);
/* Values outside the range are clamped into it. */
GParamSpec *mrw_param_spec_fraction(const gchar *name, const gchar *nick, const gchar *blurb, gint min_num,
                                    gint min_den, gint max_num, gint max_den, gint default_num, gint default_den,
                                    GParamFlags flags);

/* An ordered array of values; its text is "< a, b >". */
#define MRW_TYPE_VALUE_ARRAY (mrw_value_array_get_type())
GType mrw_value_array_get_type(void);
void mrw_value_array_append_value(GValue *value, const GValue *append_value);
guint mrw_value_array_get_size(const GValue *value);
const GValue *mrw_value_array_get_value(const GValue *value, guint index);

typedef struct {
  GParamSpec parent_instance;
  GParamSpec *element_spec; /* may be NULL */
} MrwParamSpecArray;
#define MRW_TYPE_PARAM_ARRAY_LIST (mrw_param_spec_array_get_type())
#define MRW_IS_PARAM_SPEC_ARRAY_LIST(pspec) (G_TYPE_CHECK_INSTANCE_TYPE((pspec), MRW_TYPE_PARAM_ARRAY_LIST))
#define MRW_PARAM_SPEC_ARRAY_LIST(pspec)                                                                               \
  (G_TYPE_CHECK_INSTANCE_CAST((pspec), MRW_TYPE_PARAM_ARRAY_LIST, MrwParamSpecArray))
GType mrw_param_spec_array_get_type(void);
/* Takes the (floating) element spec. */
GParamSpec *mrw_param_spec_array(const gchar *name, const gchar *nick, const gchar *blurb, GParamSpec *element_spec,
                                 GParamFlags flags);

/* ---- objects ---- */

#define MRW_TYPE_OBJECT (mrw_object_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwObject, mrw_object, MRW, OBJECT, GInitiallyUnowned)
struct _MrwObjectClass {
  GInitiallyUnownedClass parent_class;
};
const gchar *mrw_object_get_name(MrwObject *object);
void mrw_object_set_name(MrwObject *object, const gchar *name);
/* Borrowed; the parent owns its children. */
MrwObject *mrw_object_get_parent(MrwObject *object);
void mrw_object_set_parent(MrwObject *object, MrwObject *parent);

/* Param flags of the framework beside GLib's. */
#define MRW_PARAM_CONTROLLABLE (1u << (G_PARAM_USER_SHIFT + 1))
#define MRW_PARAM_MUTABLE_READY (1u << (G_PARAM_USER_SHIFT + 2))
#define MRW_PARAM_MUTABLE_PAUSED (1u << (G_PARAM_USER_SHIFT + 3))
#define MRW_PARAM_MUTABLE_PLAYING (1u << (G_PARAM_USER_SHIFT + 4))
#define MRW_PARAM_CONDITIONALLY_AVAILABLE (1u << (G_PARAM_USER_SHIFT + 6))

/* ---- pads ---- */

typedef enum { MRW_PAD_UNKNOWN = 0, MRW_PAD_SRC = 1, MRW_PAD_SINK = 2 } MrwPadDirection;
typedef enum { MRW_PAD_ALWAYS = 0, MRW_PAD_SOMETIMES = 1, MRW_PAD_REQUEST = 2 } MrwPadPresence;
typedef enum {
  MRW_FLOW_OK = 0,
  MRW_FLOW_EOS = -3,
  MRW_FLOW_NOT_NEGOTIATED = -4,
  MRW_FLOW_ERROR = -5,
  MRW_FLOW_NOT_LINKED = -1,
} MrwFlowReturn;
GType mrw_pad_direction_get_type(void);
GType mrw_pad_presence_get_type(void);
#define MRW_TYPE_PAD_DIRECTION (mrw_pad_direction_get_type())
#define MRW_TYPE_PAD_PRESENCE (mrw_pad_presence_get_type())

typedef struct {
  const gchar *name_template;
  MrwPadDirection direction;
  MrwPadPresence presence;
  const gchar *caps; /* caps text */
} MrwStaticPadTemplate;

#define MRW_TYPE_PAD_TEMPLATE (mrw_pad_template_get_type())
G_DECLARE_FINAL_TYPE(MrwPadTemplate, mrw_pad_template, MRW, PAD_TEMPLATE, MrwObject)
/* Takes no reference on caps; pad_type 0 means the base pad type. */
MrwPadTemplate *mrw_pad_template_new_with_type(const gchar *name_template, MrwPadDirection direction,
                                               MrwPadPresence presence, MrwCaps *caps, GType pad_type);
MrwPadTemplate *mrw_static_pad_template_get(const MrwStaticPadTemplate *templ);
MrwCaps *mrw_static_pad_template_get_caps(const MrwStaticPadTemplate *templ);
const gchar *mrw_pad_template_get_name_template(MrwPadTemplate *templ);
MrwPadDirection mrw_pad_template_get_direction(MrwPadTemplate *templ);
MrwPadPresence mrw_pad_template_get_presence(MrwPadTemplate *templ);
MrwCaps *mrw_pad_template_get_caps(MrwPadTemplate *templ); /* new reference */
GType mrw_pad_template_get_pad_type(MrwPadTemplate *templ);

typedef struct _MrwPad MrwPad;
/* A buffer is a GBytes here; the pad owns neither argument. */
typedef MrwFlowReturn (*MrwPadChainFunction)(MrwPad *pad, MrwObject *parent, GBytes *buffer);
/* Reads size bytes at offset from a pulling peer; fewer at the end, an empty buffer past it. */
typedef MrwFlowReturn (*MrwPadGetRangeFunction)(MrwPad *pad, MrwObject *parent, guint64 offset, guint size,
                                                GBytes **buffer);

#define MRW_TYPE_PAD (mrw_pad_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwPad, mrw_pad, MRW, PAD, MrwObject)
struct _MrwPadClass {
  MrwObjectClass parent_class;
};
MrwPad *mrw_pad_new(const gchar *name, MrwPadDirection direction);
MrwPad *mrw_pad_new_from_template(MrwPadTemplate *templ, const gchar *name);
MrwPad *mrw_pad_new_from_static_template(const MrwStaticPadTemplate *templ, const gchar *name);
MrwPadDirection mrw_pad_get_direction(MrwPad *pad);
MrwPadTemplate *mrw_pad_get_pad_template(MrwPad *pad); /* new reference or NULL */
MrwPad *mrw_pad_get_peer(MrwPad *pad);                 /* new reference or NULL */
gboolean mrw_pad_link(MrwPad *src, MrwPad *sink);
void mrw_pad_unlink(MrwPad *src, MrwPad *sink);
void mrw_pad_set_chain_function(MrwPad *pad, MrwPadChainFunction chain);
void mrw_pad_set_getrange_function(MrwPad *pad, MrwPadGetRangeFunction getrange);
MrwFlowReturn mrw_pad_push(MrwPad *pad, GBytes *buffer);
MrwFlowReturn mrw_pad_pull_range(MrwPad *pad, guint64 offset, guint size, GBytes **buffer);
/* Ends the stream that leaves through the source pad: elements downstream hand on what they
 * hold and pass the end on (through every source pad, unless the pad has an end function of
 * its own); sinks take it. The streaming thread calls it when a source's stream ends. */
typedef MrwFlowReturn (*MrwPadEosFunction)(MrwPad *pad, MrwObject *parent);
void mrw_pad_set_eos_function(MrwPad *pad, MrwPadEosFunction eos);
MrwFlowReturn mrw_pad_push_eos(MrwPad *pad);
/* Asks the pulling peer for the length of its stream in bytes; FALSE when it does not know. */
typedef gboolean (*MrwPadQueryLengthFunction)(MrwPad *pad, MrwObject *parent, guint64 *length);
void mrw_pad_set_query_length_function(MrwPad *pad, MrwPadQueryLengthFunction query);
gboolean mrw_pad_peer_query_length(MrwPad *pad, guint64 *length);

/* A bin's pad that stands for the unlinked pad of an element inside it: data pushed or pulled
 * through the one goes through the other. Add it to the bin with mrw_element_add_pad. */
MrwPad *mrw_ghost_pad_new(const gchar *name, MrwPad *target);
MrwPad *mrw_ghost_pad_get_target(MrwPad *pad); /* new reference, or NULL for other pads */

/* ---- clocks and buffer times ---- */

/* Times are nanoseconds; MRW_CLOCK_TIME_NONE (below) marks an unset time. */
#define MRW_TYPE_CLOCK (mrw_clock_get_type())
G_DECLARE_FINAL_TYPE(MrwClock, mrw_clock, MRW, CLOCK, MrwObject)
/* A clock on the system's monotonic time. */
MrwClock *mrw_clock_new(const gchar *name);
/* The framework's shared clock, named "MrwSystemClock"; new reference. */
MrwClock *mrw_system_clock_obtain(void);
guint64 mrw_clock_get_time(MrwClock *clock);

/* A buffer that carries its presentation time and duration; takes data (freed with g_free). */
GBytes *mrw_buffer_new_timed(gpointer data, gsize size, guint64 pts, guint64 duration);
/* FALSE for a buffer made without times. */
gboolean mrw_buffer_get_times(GBytes *buffer, guint64 *pts, guint64 *duration);

/* ---- samples, date-times and tag values ---- */

/* A buffer with the caps that describe it (cover art in a tag, say); reference counted. */
typedef struct _MrwSample MrwSample;
#define MRW_TYPE_SAMPLE (mrw_sample_get_type())
GType mrw_sample_get_type(void);
/* Takes a reference on each; either may be NULL. */
MrwSample *mrw_sample_new(GBytes *buffer, MrwCaps *caps);
MrwSample *mrw_sample_ref(MrwSample *sample);
void mrw_sample_unref(MrwSample *sample);
GBytes *mrw_sample_get_buffer(MrwSample *sample); /* borrowed or NULL */
MrwCaps *mrw_sample_get_caps(MrwSample *sample);  /* borrowed or NULL */
G_DEFINE_AUTOPTR_CLEANUP_FUNC(MrwSample, mrw_sample_unref)

/* A calendar date, with or without a time of day and its offset from UTC in hours. */
typedef struct _MrwDateTime MrwDateTime;
#define MRW_TYPE_DATE_TIME (mrw_date_time_get_type())
GType mrw_date_time_get_type(void);
/* NULL when a field is out of range. */
MrwDateTime *mrw_date_time_new(gfloat tzoffset, gint year, gint month, gint day, gint hour, gint minute,
                               gdouble seconds);
MrwDateTime *mrw_date_time_new_ymd(gint year, gint month, gint day);
MrwDateTime *mrw_date_time_ref(MrwDateTime *datetime);
void mrw_date_time_unref(MrwDateTime *datetime);
gboolean mrw_date_time_has_time(const MrwDateTime *datetime);
gint mrw_date_time_get_year(const MrwDateTime *datetime);
gint mrw_date_time_get_month(const MrwDateTime *datetime);
gint mrw_date_time_get_day(const MrwDateTime *datetime);
gint mrw_date_time_get_hour(const MrwDateTime *datetime);
gint mrw_date_time_get_minute(const MrwDateTime *datetime);
gint mrw_date_time_get_second(const MrwDateTime *datetime);
gfloat mrw_date_time_get_time_zone_offset(const MrwDateTime *datetime);
/* "2024-05-17" without a time, "2024-05-17T10:20:30+02:00" with one; newly allocated. */
gchar *mrw_date_time_to_iso8601_string(const MrwDateTime *datetime);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(MrwDateTime, mrw_date_time_unref)

/* Tag lists are structures named "taglist", one field per tag. A tag with more than one value
 * holds them in order; these read any tag as a list of values. */
void mrw_tag_list_add_value(MrwStructure *list, const gchar *tag, const GValue *value);
guint mrw_tag_list_get_tag_size(const MrwStructure *list, const gchar *tag);
const GValue *mrw_tag_list_get_value_index(const MrwStructure *list, const gchar *tag, guint index);
/* The type of the tag: that of its first value; G_TYPE_INVALID when the list lacks it. */
GType mrw_tag_list_get_tag_type(const MrwStructure *list, const gchar *tag);
/* FALSE when the value at the index is missing or not of that type. */
gboolean mrw_tag_list_get_string_index(const MrwStructure *list, const gchar *tag, guint index, gchar **value);
gboolean mrw_tag_list_get_sample_index(const MrwStructure *list, const gchar *tag, guint index, MrwSample **sample);

/* ---- tables of contents ---- */

typedef enum {
  MRW_TOC_ENTRY_TYPE_ANGLE = -3,
  MRW_TOC_ENTRY_TYPE_VERSION = -2,
  MRW_TOC_ENTRY_TYPE_EDITION = -1,
  MRW_TOC_ENTRY_TYPE_INVALID = 0,
  MRW_TOC_ENTRY_TYPE_TITLE = 1,
  MRW_TOC_ENTRY_TYPE_TRACK = 2,
  MRW_TOC_ENTRY_TYPE_CHAPTER = 3,
} MrwTocEntryType;
/* "angle", "version", "edition", "invalid", "title", "track", "chapter". */
const gchar *mrw_toc_entry_type_get_nick(MrwTocEntryType type);

typedef struct _MrwToc MrwToc;
typedef struct _MrwTocEntry MrwTocEntry;
#define MRW_TYPE_TOC (mrw_toc_get_type())
#define MRW_TYPE_TOC_ENTRY (mrw_toc_entry_get_type())
GType mrw_toc_get_type(void);
GType mrw_toc_entry_get_type(void);
MrwToc *mrw_toc_new(void);
MrwToc *mrw_toc_ref(MrwToc *toc);
void mrw_toc_unref(MrwToc *toc);
/* Takes the entry. */
void mrw_toc_append_entry(MrwToc *toc, MrwTocEntry *entry);
GList *mrw_toc_get_entries(const MrwToc *toc); /* borrowed MrwTocEntry list */
MrwTocEntry *mrw_toc_entry_new(MrwTocEntryType type, const gchar *uid);
MrwTocEntry *mrw_toc_entry_ref(MrwTocEntry *entry);
void mrw_toc_entry_unref(MrwTocEntry *entry);
MrwTocEntryType mrw_toc_entry_get_entry_type(const MrwTocEntry *entry);
const gchar *mrw_toc_entry_get_uid(const MrwTocEntry *entry);
/* -1 leaves a time unset. */
void mrw_toc_entry_set_start_stop_times(MrwTocEntry *entry, gint64 start, gint64 stop);
/* Each time is -1 when unset; TRUE when both are set. */
gboolean mrw_toc_entry_get_start_stop_times(const MrwTocEntry *entry, gint64 *start, gint64 *stop);
/* Takes the tag list (a "taglist" structure). */
void mrw_toc_entry_set_tags(MrwTocEntry *entry, MrwStructure *tags);
const MrwStructure *mrw_toc_entry_get_tags(const MrwTocEntry *entry); /* borrowed or NULL */
/* Takes the sub-entry. */
void mrw_toc_entry_append_sub_entry(MrwTocEntry *entry, MrwTocEntry *subentry);
GList *mrw_toc_entry_get_sub_entries(const MrwTocEntry *entry); /* borrowed MrwTocEntry list */
G_DEFINE_AUTOPTR_CLEANUP_FUNC(MrwToc, mrw_toc_unref)

/* ---- contexts shared between elements ---- */

typedef struct _MrwContext MrwContext;
#define MRW_TYPE_CONTEXT (mrw_context_get_type())
GType mrw_context_get_type(void);
MrwContext *mrw_context_new(const gchar *context_type, gboolean persistent);
MrwContext *mrw_context_ref(MrwContext *context);
void mrw_context_unref(MrwContext *context);
const gchar *mrw_context_get_context_type(const MrwContext *context);
gboolean mrw_context_is_persistent(const MrwContext *context);
const MrwStructure *mrw_context_get_structure(const MrwContext *context);
MrwStructure *mrw_context_writable_structure(MrwContext *context); /* borrowed */
G_DEFINE_AUTOPTR_CLEANUP_FUNC(MrwContext, mrw_context_unref)

/* ---- bus and messages ---- */

typedef enum {
  MRW_MESSAGE_UNKNOWN = 0,
  MRW_MESSAGE_EOS = 1,
  MRW_MESSAGE_ERROR = 2,
  MRW_MESSAGE_WARNING = 4,
  MRW_MESSAGE_INFO = 8,
  MRW_MESSAGE_TAG = 16,
  MRW_MESSAGE_BUFFERING = 32,
  MRW_MESSAGE_STATE_CHANGED = 64,
  MRW_MESSAGE_CLOCK_LOST = 1024,
  MRW_MESSAGE_NEW_CLOCK = 2048,
  MRW_MESSAGE_ELEMENT = 0x8000,
  MRW_MESSAGE_APPLICATION = 0x4000,
  MRW_MESSAGE_LATENCY = 0x80000,
  MRW_MESSAGE_REQUEST_STATE = 0x400000,
  MRW_MESSAGE_PROGRESS = 0x2000000,
  MRW_MESSAGE_TOC = 0x4000000,
  MRW_MESSAGE_HAVE_CONTEXT = 0x40000000,
  MRW_MESSAGE_PROPERTY_NOTIFY = (gint)0x80000003,
  MRW_MESSAGE_ANY = ~0,
} MrwMessageType;

typedef enum {
  MRW_STATE_VOID_PENDING = 0,
  MRW_STATE_NULL = 1,
  MRW_STATE_READY = 2,
  MRW_STATE_PAUSED = 3,
  MRW_STATE_PLAYING = 4,
} MrwState;
typedef enum {
  MRW_STATE_CHANGE_FAILURE = 0,
  MRW_STATE_CHANGE_SUCCESS = 1,
  MRW_STATE_CHANGE_ASYNC = 2,
  MRW_STATE_CHANGE_NO_PREROLL = 3,
} MrwStateChangeReturn;
GType mrw_state_get_type(void);
#define MRW_TYPE_STATE (mrw_state_get_type())
const gchar *mrw_state_get_name(MrwState state);

typedef struct _MrwMessage MrwMessage;
#define MRW_TYPE_MESSAGE (mrw_message_get_type())
GType mrw_message_get_type(void);
MrwMessage *mrw_message_ref(MrwMessage *message);
void mrw_message_unref(MrwMessage *message);
MrwMessageType mrw_message_get_message_type(const MrwMessage *message);
MrwObject *mrw_message_get_src(const MrwMessage *message); /* borrowed */
const MrwStructure *mrw_message_get_structure(const MrwMessage *message);
/* Each takes a reference on src; error and debug are copied. */
MrwMessage *mrw_message_new_eos(MrwObject *src);
MrwMessage *mrw_message_new_error(MrwObject *src, const GError *error, const gchar *debug);
MrwMessage *mrw_message_new_warning(MrwObject *src, const GError *error, const gchar *debug);
MrwMessage *mrw_message_new_info(MrwObject *src, const GError *error, const gchar *debug);
MrwMessage *mrw_message_new_state_changed(MrwObject *src, MrwState old_state, MrwState new_state, MrwState pending);
MrwMessage *mrw_message_new_application(MrwObject *src, MrwStructure *structure);
void mrw_message_parse_error(MrwMessage *message, GError **error, gchar **debug);
void mrw_message_parse_warning(MrwMessage *message, GError **error, gchar **debug);
void mrw_message_parse_info(MrwMessage *message, GError **error, gchar **debug);
void mrw_message_parse_state_changed(MrwMessage *message, MrwState *old_state, MrwState *new_state, MrwState *pending);
/* The framework's name of a message type ("eos", "error", ...). */
const gchar *mrw_message_type_get_name(MrwMessageType type);
/* Tags are carried as a structure named "taglist" whose fields are the tags. */
MrwMessage *mrw_message_new_tag(MrwObject *src, MrwStructure *tags);
void mrw_message_parse_tag(MrwMessage *message, MrwStructure **tags);
MrwMessage *mrw_message_new_buffering(MrwObject *src, gint percent);
void mrw_message_parse_buffering(MrwMessage *message, gint *percent);
MrwMessage *mrw_message_new_request_state(MrwObject *src, MrwState state);
void mrw_message_parse_request_state(MrwMessage *message, MrwState *state);
typedef enum {
  MRW_PROGRESS_TYPE_START = 0,
  MRW_PROGRESS_TYPE_CONTINUE = 1,
  MRW_PROGRESS_TYPE_COMPLETE = 2,
  MRW_PROGRESS_TYPE_CANCELED = 3,
  MRW_PROGRESS_TYPE_ERROR = 4,
} MrwProgressType;
MrwMessage *mrw_message_new_progress(MrwObject *src, MrwProgressType type, const gchar *code, const gchar *text);
void mrw_message_parse_progress(MrwMessage *message, MrwProgressType *type, gchar **code, gchar **text);
/* A property of the source changed; the value (borrowed) is NULL when the watch was told to
 * leave values out. */
void mrw_message_parse_property_notify(MrwMessage *message, MrwObject **object, const gchar **property_name,
                                       const GValue **value);
/* An element-specific message carrying the structure. */
MrwMessage *mrw_message_new_element(MrwObject *src, MrwStructure *structure);
/* An error with a structure of further details (taken; may be NULL). */
MrwMessage *mrw_message_new_error_with_details(MrwObject *src, const GError *error, const gchar *debug,
                                               MrwStructure *details);
/* The details structure of an error, warning or info (borrowed), or NULL. */
void mrw_message_parse_error_details(MrwMessage *message, const MrwStructure **details);
/* A clock that the source provided is no longer usable; the application picks a new one by
 * pausing and playing again. */
MrwMessage *mrw_message_new_clock_lost(MrwObject *src, MrwClock *clock);
void mrw_message_parse_clock_lost(MrwMessage *message, MrwClock **clock); /* borrowed */
/* The pipeline chose a clock (NULL: it runs without one). */
MrwMessage *mrw_message_new_new_clock(MrwObject *src, MrwClock *clock);
void mrw_message_parse_new_clock(MrwMessage *message, MrwClock **clock); /* borrowed or NULL */
/* The source's latency changed; the application has the pipeline recalculate it. */
MrwMessage *mrw_message_new_latency(MrwObject *src);
/* Takes a reference on toc. */
MrwMessage *mrw_message_new_toc(MrwObject *src, MrwToc *toc, gboolean updated);
void mrw_message_parse_toc(MrwMessage *message, MrwToc **toc, gboolean *updated); /* new reference */
/* Takes the context. */
MrwMessage *mrw_message_new_have_context(MrwObject *src, MrwContext *context);
void mrw_message_parse_have_context(MrwMessage *message, MrwContext **context); /* new reference */
G_DEFINE_AUTOPTR_CLEANUP_FUNC(MrwMessage, mrw_message_unref)

typedef enum { MRW_BUS_DROP = 0, MRW_BUS_PASS = 1 } MrwBusSyncReply;
#define MRW_TYPE_BUS (mrw_bus_get_type())
G_DECLARE_FINAL_TYPE(MrwBus, mrw_bus, MRW, BUS, MrwObject)
typedef MrwBusSyncReply (*MrwBusSyncHandler)(MrwBus *bus, MrwMessage *message, gpointer user_data);
typedef gboolean (*MrwBusFunc)(MrwBus *bus, MrwMessage *message, gpointer user_data);
MrwBus *mrw_bus_new(void);
/* Takes the message. */
gboolean mrw_bus_post(MrwBus *bus, MrwMessage *message);
/* The first queued message of the given types, waiting up to timeout (nanoseconds, -1 forever);
 * messages of other types ahead of it are dropped. */
MrwMessage *mrw_bus_timed_pop_filtered(MrwBus *bus, gint64 timeout, MrwMessageType types);
MrwMessage *mrw_bus_poll(MrwBus *bus, MrwMessageType types, gint64 timeout);
void mrw_bus_set_sync_handler(MrwBus *bus, MrwBusSyncHandler handler, gpointer user_data, GDestroyNotify notify);
/* Dispatches queued messages in the default main context; the function returns TRUE to stay. */
guint mrw_bus_add_watch(MrwBus *bus, MrwBusFunc func, gpointer user_data);
gboolean mrw_bus_remove_watch(MrwBus *bus);
/* Emits "message" (detailed by message type name) from the default main context. */
void mrw_bus_add_signal_watch(MrwBus *bus);
void mrw_bus_remove_signal_watch(MrwBus *bus);

/* ---- elements, bins, pipelines ---- */

typedef enum {
  MRW_ELEMENT_FLAG_LOCKED_STATE = 1 << 4,
  MRW_ELEMENT_FLAG_SINK = 1 << 5,
  MRW_ELEMENT_FLAG_SOURCE = 1 << 6,
  MRW_ELEMENT_FLAG_PROVIDE_CLOCK = 1 << 7,
  MRW_ELEMENT_FLAG_REQUIRE_CLOCK = 1 << 8,
  MRW_ELEMENT_FLAG_INDEXABLE = 1 << 9,
} MrwElementFlags;

typedef enum {
  MRW_STATE_CHANGE_NULL_TO_READY = (MRW_STATE_NULL << 3) | MRW_STATE_READY,
  MRW_STATE_CHANGE_READY_TO_PAUSED = (MRW_STATE_READY << 3) | MRW_STATE_PAUSED,
  MRW_STATE_CHANGE_PAUSED_TO_PLAYING = (MRW_STATE_PAUSED << 3) | MRW_STATE_PLAYING,
  MRW_STATE_CHANGE_PLAYING_TO_PAUSED = (MRW_STATE_PLAYING << 3) | MRW_STATE_PAUSED,
  MRW_STATE_CHANGE_PAUSED_TO_READY = (MRW_STATE_PAUSED << 3) | MRW_STATE_READY,
  MRW_STATE_CHANGE_READY_TO_NULL = (MRW_STATE_READY << 3) | MRW_STATE_NULL,
} MrwStateChange;

#define MRW_CLOCK_TIME_NONE ((guint64)-1)

#define MRW_TYPE_ELEMENT (mrw_element_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwElement, mrw_element, MRW, ELEMENT, MrwObject)
struct _MrwElementClass {
  MrwObjectClass parent_class;
  /* One step of the state machine; subclasses chain up to open or close their pads. */
  MrwStateChangeReturn (*change_state)(MrwElement *element, MrwStateChange transition);
  MrwPad *(*request_new_pad)(MrwElement *element, MrwPadTemplate *templ, const gchar *name);
  /* Takes the event; subclasses that handle their own events chain up for the rest. */
  gboolean (*send_event)(MrwElement *element, struct _MrwEvent *event);
  gboolean (*query_position)(MrwElement *element, gint format, gint64 *cur);
  gboolean (*query_duration)(MrwElement *element, gint format, gint64 *duration);
  gpointer padding[1];
};
void mrw_element_class_set_metadata(MrwElementClass *klass, const gchar *long_name, const gchar *classification,
                                    const gchar *description, const gchar *author);
void mrw_element_class_add_metadata(MrwElementClass *klass, const gchar *key, const gchar *value);
const gchar *mrw_element_class_get_metadata(MrwElementClass *klass, const gchar *key);
void mrw_element_class_add_static_pad_template(MrwElementClass *klass, const MrwStaticPadTemplate *templ);
void mrw_element_class_add_static_pad_template_with_type(MrwElementClass *klass, const MrwStaticPadTemplate *templ,
                                                         GType pad_type);
MrwPadTemplate *mrw_element_class_get_pad_template(MrwElementClass *klass, const gchar *name);
GList *mrw_element_class_get_pad_template_list(MrwElementClass *klass);

guint32 mrw_element_get_flags(MrwElement *element);
void mrw_element_set_flags(MrwElement *element, guint32 flags);
gboolean mrw_element_add_pad(MrwElement *element, MrwPad *pad);
gboolean mrw_element_remove_pad(MrwElement *element, MrwPad *pad);
void mrw_element_no_more_pads(MrwElement *element);
const GList *mrw_element_get_pads(MrwElement *element);                     /* borrowed */
MrwPad *mrw_element_get_static_pad(MrwElement *element, const gchar *name); /* new reference */
MrwPad *mrw_element_request_pad_simple(MrwElement *element, const gchar *name);
gboolean mrw_element_link(MrwElement *src, MrwElement *sink);
gboolean mrw_element_link_many(MrwElement *first, MrwElement *second, ...) G_GNUC_NULL_TERMINATED;
MrwStateChangeReturn mrw_element_set_state(MrwElement *element, MrwState state);
/* A pipeline whose sinks wait for their first buffer reaches PAUSED later than set_state returns
 * (ASYNC); this waits up to the time-out (nanoseconds, MRW_CLOCK_TIME_NONE for ever) for that,
 * and gives FAILURE when the stream failed before it. */
MrwStateChangeReturn mrw_element_get_state(MrwElement *element, MrwState *state, MrwState *pending, guint64 timeout);
/* The bus of the top-level pipeline; new reference, NULL outside one. */
MrwBus *mrw_element_get_bus(MrwElement *element);
void mrw_element_unset_flags(MrwElement *element, guint32 flags);
/* An element that provides a clock hands it here (NULL: no longer); the element keeps a
 * reference and gets MRW_ELEMENT_FLAG_PROVIDE_CLOCK. */
void mrw_element_set_provided_clock(MrwElement *element, MrwClock *clock);
MrwClock *mrw_element_provide_clock(MrwElement *element); /* new reference or NULL */
/* The clock of the element's pipeline; new reference or NULL. A pipeline chooses when it
 * starts to play: a clock that one of its elements provides, else the system clock when an
 * element needs one (MRW_ELEMENT_FLAG_REQUIRE_CLOCK), else none; it posts a new-clock message
 * when the choice differs from the last one. */
MrwClock *mrw_element_get_clock(MrwElement *element);
/* For sinks that keep time: waits until the running time of the element's pipeline reaches
 * running_time on the pipeline's clock (at once without a clock, or for the buffer a sink
 * prerolls with; while the pipeline pauses, until it plays again); FALSE when streaming stops. */
gboolean mrw_element_wait_running_time(MrwElement *element, guint64 running_time);
/* Posts a property-notify message whenever a property of the element or of anything inside it
 * changes (only the property named, when one is); returns the id for removing the watch. */
gulong mrw_element_add_property_deep_notify_watch(MrwElement *element, const gchar *property_name,
                                                  gboolean include_value);
void mrw_element_remove_property_notify_watch(MrwElement *element, gulong watch_id);
/* Posts on the element's bus; takes the message; FALSE when there is no bus. */
gboolean mrw_element_post_message(MrwElement *element, MrwMessage *message);
/* Posts an error message with the element as source. */
void mrw_element_post_error(MrwElement *element, GQuark domain, gint code, const gchar *debug, const gchar *format, ...)
    G_GNUC_PRINTF(5, 6);
/* The factory that made the element (borrowed) or NULL. */
struct _MrwElementFactory *mrw_element_get_factory(MrwElement *element);

#define MRW_TYPE_BIN (mrw_bin_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwBin, mrw_bin, MRW, BIN, MrwElement)
struct _MrwBinClass {
  MrwElementClass parent_class;
};
MrwElement *mrw_bin_new(const gchar *name);
/* The bin takes the (floating) element; FALSE when it already has a parent or the name is taken. */
gboolean mrw_bin_add(MrwBin *bin, MrwElement *element);
void mrw_bin_add_many(MrwBin *bin, MrwElement *first, ...) G_GNUC_NULL_TERMINATED;
gboolean mrw_bin_remove(MrwBin *bin, MrwElement *element);
const GList *mrw_bin_get_children(MrwBin *bin);                  /* borrowed, in the order added */
MrwElement *mrw_bin_get_by_name(MrwBin *bin, const gchar *name); /* new reference */

#define MRW_TYPE_PIPELINE (mrw_pipeline_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwPipeline, mrw_pipeline, MRW, PIPELINE, MrwBin)
struct _MrwPipelineClass {
  MrwBinClass parent_class;
};
MrwElement *mrw_pipeline_new(const gchar *name);
MrwBus *mrw_pipeline_get_bus(MrwPipeline *pipeline); /* new reference */
/* Has the elements' latencies distributed again; the stand-in's elements report none, so
 * there is nothing to change and it succeeds. */
gboolean mrw_bin_recalculate_latency(MrwBin *bin);

/* ---- events and queries ---- */

typedef enum { MRW_EVENT_EOS = 1, MRW_EVENT_SEEK = 2 } MrwEventType;
typedef struct _MrwEvent MrwEvent;
MrwEvent *mrw_event_new_eos(void);
typedef enum {
  MRW_SEEK_FLAG_NONE = 0,
  MRW_SEEK_FLAG_FLUSH = 1 << 0,
  MRW_SEEK_FLAG_ACCURATE = 1 << 1,
  MRW_SEEK_FLAG_TRICKMODE = 1 << 4,
  MRW_SEEK_FLAG_TRICKMODE_KEY_UNITS = 1 << 7,
  MRW_SEEK_FLAG_TRICKMODE_NO_AUDIO = 1 << 8,
  MRW_SEEK_FLAG_INSTANT_RATE_CHANGE = 1 << 10,
} MrwSeekFlags;
typedef enum { MRW_SEEK_TYPE_NONE = 0, MRW_SEEK_TYPE_SET = 1, MRW_SEEK_TYPE_END = 2 } MrwSeekType;
/* Positions in the format's units; -1 (or MRW_SEEK_TYPE_NONE) leaves a bound as it is. Elements
 * without a seek handler of their own refuse seeks. */
MrwEvent *mrw_event_new_seek(gdouble rate, gint format, MrwSeekFlags flags, MrwSeekType start_type, gint64 start,
                             MrwSeekType stop_type, gint64 stop);
void mrw_event_parse_seek(const MrwEvent *event, gdouble *rate, gint *format, MrwSeekFlags *flags,
                          MrwSeekType *start_type, gint64 *start, MrwSeekType *stop_type, gint64 *stop);
MrwEventType mrw_event_get_event_type(const MrwEvent *event);
void mrw_event_unref(MrwEvent *event);
/* Takes the event; TRUE when the element handled it. A pipeline that streams handles EOS by
 * ending its sources' streams, so that the end of stream reaches its bus. */
gboolean mrw_element_send_event(MrwElement *element, MrwEvent *event);

typedef enum { MRW_FORMAT_UNDEFINED = 0, MRW_FORMAT_BYTES = 2, MRW_FORMAT_TIME = 3 } MrwFormat;
/* A pipeline's position in time: the end of the data its timed sources have delivered (the
 * slowest one counts; no later than the running time when sinks keep time), or its running
 * time in PLAYING when no source times its buffers. Its
 * duration: the longest that its sources report. FALSE when unknown. */
gboolean mrw_element_query_position(MrwElement *element, MrwFormat format, gint64 *cur);
gboolean mrw_element_query_duration(MrwElement *element, MrwFormat format, gint64 *duration);
/* Sources that know the length of their stream in time answer through their source pad. */
typedef gboolean (*MrwPadQueryDurationFunction)(MrwPad *pad, MrwObject *parent, guint64 *duration);
void mrw_pad_set_query_duration_function(MrwPad *pad, MrwPadQueryDurationFunction query);
gboolean mrw_pad_query_duration(MrwPad *pad, guint64 *duration);
/* Monotonic time in nanoseconds. */
guint64 mrw_util_get_timestamp(void);

/* ---- pipeline descriptions ---- */

#define MRW_PARSE_ERROR (mrw_parse_error_quark())
GQuark mrw_parse_error_quark(void);
typedef enum {
  MRW_PARSE_ERROR_SYNTAX = 0,
  MRW_PARSE_ERROR_NO_SUCH_ELEMENT,
  MRW_PARSE_ERROR_NO_SUCH_PROPERTY,
  MRW_PARSE_ERROR_LINK,
  MRW_PARSE_ERROR_COULD_NOT_SET_PROPERTY,
  MRW_PARSE_ERROR_EMPTY,
} MrwParseError;
/* "factory [prop=value ...] [! factory ...]", links with "!", "name." refers to a named element,
 * "bin.( ... )" or "( ... )" makes a bin. NULL with an error when nothing could be built; an
 * element with an error when the description had recoverable faults (an unknown property, a
 * value that does not fit, a link that cannot be made). One element stands alone; more go in a
 * pipeline. */
MrwElement *mrw_parse_launch(const gchar *description, GError **error);
MrwElement *mrw_parse_launchv(const gchar **words, GError **error);

/* ---- pipeline graphs ---- */

typedef enum { MRW_DEBUG_GRAPH_SHOW_ALL = 15 } MrwDebugGraphDetails;
/* Graphviz text of the bin's elements, pads and links. */
gchar *mrw_debug_bin_to_dot_data(MrwBin *bin, MrwDebugGraphDetails details);
/* Writes "<time since init>-<name>.dot" into the directory named by MRW_DEBUG_DUMP_DOT_DIR,
 * under a temporary name first, renamed into place when complete; nothing without it. */
void mrw_debug_bin_to_dot_file_with_ts(MrwBin *bin, MrwDebugGraphDetails details, const gchar *name);
/* The element's path from the top ("/pipeline0/src"); newly allocated. */
gchar *mrw_object_get_path_string(MrwObject *object);

/* ---- URI handlers ---- */

typedef enum { MRW_URI_UNKNOWN = 0, MRW_URI_SINK = 1, MRW_URI_SRC = 2 } MrwURIType;
#define MRW_TYPE_URI_HANDLER (mrw_uri_handler_get_type())
G_DECLARE_INTERFACE(MrwURIHandler, mrw_uri_handler, MRW, URI_HANDLER, GObject)
struct _MrwURIHandlerInterface {
  GTypeInterface parent;
  MrwURIType (*get_type)(GType type);
  const gchar *const *(*get_protocols)(GType type);
  gchar *(*get_uri)(MrwURIHandler *handler);
  gboolean (*set_uri)(MrwURIHandler *handler, const gchar *uri, GError **error);
};
MrwURIType mrw_uri_handler_get_uri_type(MrwURIHandler *handler);
const gchar *const *mrw_uri_handler_get_protocols(MrwURIHandler *handler);
gchar *mrw_uri_handler_get_uri(MrwURIHandler *handler);
gboolean mrw_uri_handler_set_uri(MrwURIHandler *handler, const gchar *uri, GError **error);

/* ---- presets ---- */

/* Elements with stored property settings implement this. */
#define MRW_TYPE_PRESET (mrw_preset_get_type())
G_DECLARE_INTERFACE(MrwPreset, mrw_preset, MRW, PRESET, GObject)
struct _MrwPresetInterface {
  GTypeInterface parent;
  gchar **(*get_preset_names)(MrwPreset *preset);
  gboolean (*get_meta)(MrwPreset *preset, const gchar *name, const gchar *tag, gchar **value);
};
/* Newly allocated, NULL-terminated; NULL when there are none. */
gchar **mrw_preset_get_preset_names(MrwPreset *preset);
/* A metadata text of a preset ("comment", ...); FALSE when it has none. */
gboolean mrw_preset_get_meta(MrwPreset *preset, const gchar *name, const gchar *tag, gchar **value);

/* ---- plugins, features and the registry ---- */

typedef enum {
  MRW_RANK_NONE = 0,
  MRW_RANK_MARGINAL = 64,
  MRW_RANK_SECONDARY = 128,
  MRW_RANK_PRIMARY = 256,
} MrwRank;

typedef struct _MrwPlugin MrwPlugin;
#define MRW_TYPE_PLUGIN_FEATURE (mrw_plugin_feature_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwPluginFeature, mrw_plugin_feature, MRW, PLUGIN_FEATURE, MrwObject)
struct _MrwPluginFeatureClass {
  MrwObjectClass parent_class;
};
guint mrw_plugin_feature_get_rank(MrwPluginFeature *feature);
void mrw_plugin_feature_set_rank(MrwPluginFeature *feature, guint rank);
const gchar *mrw_plugin_feature_get_name(MrwPluginFeature *feature);
MrwPlugin *mrw_plugin_feature_get_plugin(MrwPluginFeature *feature); /* new reference or NULL */
const gchar *mrw_plugin_feature_get_plugin_name(MrwPluginFeature *feature);
/* Features of loaded plugins are ready at once; returns a new reference or NULL. */
MrwPluginFeature *mrw_plugin_feature_load(MrwPluginFeature *feature);
/* TRUE when the feature's plugin version is at least major.minor.micro. */
gboolean mrw_plugin_feature_check_version(MrwPluginFeature *feature, guint major, guint minor, guint micro);

#define MRW_TYPE_ELEMENT_FACTORY (mrw_element_factory_get_type())
G_DECLARE_FINAL_TYPE(MrwElementFactory, mrw_element_factory, MRW, ELEMENT_FACTORY, MrwPluginFeature)
MrwElementFactory *mrw_element_factory_find(const gchar *name); /* new reference */
MrwElement *mrw_element_factory_create(MrwElementFactory *factory, const gchar *name);
MrwElement *mrw_element_factory_make(const gchar *factory_name, const gchar *name);
GType mrw_element_factory_get_element_type(MrwElementFactory *factory);
const gchar *mrw_element_factory_get_metadata(MrwElementFactory *factory, const gchar *key);
/* Newly allocated, NULL-terminated, in the factory's order. */
gchar **mrw_element_factory_get_metadata_keys(MrwElementFactory *factory);
const GList *mrw_element_factory_get_static_pad_templates(MrwElementFactory *factory); /* MrwStaticPadTemplate */
guint mrw_element_factory_get_num_pad_templates(MrwElementFactory *factory);
MrwURIType mrw_element_factory_get_uri_type(MrwElementFactory *factory);
const gchar *const *mrw_element_factory_get_uri_protocols(MrwElementFactory *factory);
gboolean mrw_element_factory_get_skip_documentation(MrwElementFactory *factory);

typedef struct _MrwTypeFind MrwTypeFind;
typedef void (*MrwTypeFindFunction)(MrwTypeFind *find, gpointer user_data);
#define MRW_TYPE_TYPE_FIND_FACTORY (mrw_type_find_factory_get_type())
G_DECLARE_FINAL_TYPE(MrwTypeFindFactory, mrw_type_find_factory, MRW, TYPE_FIND_FACTORY, MrwPluginFeature)
/* Every type finder of the registry, highest rank first; free with mrw_plugin_feature_list_free. */
GList *mrw_type_find_factory_get_list(void);
const gchar *const *mrw_type_find_factory_get_extensions(MrwTypeFindFactory *factory);
MrwCaps *mrw_type_find_factory_get_caps(MrwTypeFindFactory *factory); /* borrowed or NULL */
gboolean mrw_type_find_factory_has_function(MrwTypeFindFactory *factory);
void mrw_type_find_factory_call_function(MrwTypeFindFactory *factory, MrwTypeFind *find);

typedef enum {
  MRW_TYPE_FIND_NONE = 0,
  MRW_TYPE_FIND_MINIMUM = 1,
  MRW_TYPE_FIND_POSSIBLE = 50,
  MRW_TYPE_FIND_LIKELY = 80,
  MRW_TYPE_FIND_NEARLY_CERTAIN = 99,
  MRW_TYPE_FIND_MAXIMUM = 100,
} MrwTypeFindProbability;
/* Peeks size bytes at offset (negative: from the end); NULL when they are not there. */
const guint8 *mrw_type_find_peek(MrwTypeFind *find, gint64 offset, guint size);
void mrw_type_find_suggest(MrwTypeFind *find, guint probability, MrwCaps *caps);
void mrw_type_find_suggest_empty_simple(MrwTypeFind *find, guint probability, const gchar *media_type);
guint64 mrw_type_find_get_length(MrwTypeFind *find); /* 0 when unknown */
/* Runs every registered type finder over the data; the best suggestion or NULL. */
MrwCaps *mrw_type_find_helper_for_data(const guint8 *data, gsize size, guint *probability);

#define MRW_TYPE_TRACER (mrw_tracer_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwTracer, mrw_tracer, MRW, TRACER, MrwObject)
struct _MrwTracerClass {
  MrwObjectClass parent_class;
};
#define MRW_TYPE_TRACER_FACTORY (mrw_tracer_factory_get_type())
G_DECLARE_FINAL_TYPE(MrwTracerFactory, mrw_tracer_factory, MRW, TRACER_FACTORY, MrwPluginFeature)
GType mrw_tracer_factory_get_tracer_type(MrwTracerFactory *factory);

/* Device providers list the devices of one kind; their factories are plugin features. */
#define MRW_TYPE_DEVICE_PROVIDER (mrw_device_provider_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwDeviceProvider, mrw_device_provider, MRW, DEVICE_PROVIDER, MrwObject)
struct _MrwDeviceProviderClass {
  MrwObjectClass parent_class;
  gpointer padding[4];
};
void mrw_device_provider_class_set_metadata(MrwDeviceProviderClass *klass, const gchar *long_name,
                                            const gchar *classification, const gchar *description, const gchar *author);
#define MRW_TYPE_DEVICE_PROVIDER_FACTORY (mrw_device_provider_factory_get_type())
G_DECLARE_FINAL_TYPE(MrwDeviceProviderFactory, mrw_device_provider_factory, MRW, DEVICE_PROVIDER_FACTORY,
                     MrwPluginFeature)
/* "long-name", "klass", "description", "author"; NULL for other keys. */
const gchar *mrw_device_provider_factory_get_metadata(MrwDeviceProviderFactory *factory, const gchar *key);
GType mrw_device_provider_factory_get_device_provider_type(MrwDeviceProviderFactory *factory);

/* Descriptor that a plugin file exports under the symbol "mrw_plugin_desc". */
typedef gboolean (*MrwPluginInitFunc)(MrwPlugin *plugin);
typedef struct {
  gint major_version;
  gint minor_version;
  const gchar *name;
  const gchar *description;
  MrwPluginInitFunc plugin_init;
  const gchar *version;
  const gchar *license;
  const gchar *source;
  const gchar *package;
  const gchar *origin;
  const gchar *release_datetime;
  gpointer padding[4];
} MrwPluginDesc;

#define MRW_TYPE_PLUGIN (mrw_plugin_get_type())
G_DECLARE_FINAL_TYPE(MrwPlugin, mrw_plugin, MRW, PLUGIN, MrwObject)
const gchar *mrw_plugin_get_name(MrwPlugin *plugin);
const gchar *mrw_plugin_get_description(MrwPlugin *plugin);
const gchar *mrw_plugin_get_filename(MrwPlugin *plugin);
const gchar *mrw_plugin_get_version(MrwPlugin *plugin);
const gchar *mrw_plugin_get_license(MrwPlugin *plugin);
const gchar *mrw_plugin_get_source(MrwPlugin *plugin);
const gchar *mrw_plugin_get_package(MrwPlugin *plugin);
const gchar *mrw_plugin_get_origin(MrwPlugin *plugin);
const gchar *mrw_plugin_get_release_date_string(MrwPlugin *plugin);
gboolean mrw_plugin_is_blacklisted(MrwPlugin *plugin);
/* Status texts the plugin recorded while loading; NULL-terminated or NULL. */
const gchar *const *mrw_plugin_get_status_infos(MrwPlugin *plugin);
const gchar *const *mrw_plugin_get_status_warnings(MrwPlugin *plugin);
const gchar *const *mrw_plugin_get_status_errors(MrwPlugin *plugin);
void mrw_plugin_add_status_info(MrwPlugin *plugin, const gchar *text);
void mrw_plugin_add_status_warning(MrwPlugin *plugin, const gchar *text);
void mrw_plugin_add_status_error(MrwPlugin *plugin, const gchar *text);
/* Loads a plugin file; a new reference, or NULL with an error. */
MrwPlugin *mrw_plugin_load_file(const gchar *filename, GError **error);
/* Registers a plugin that is built into the framework or the program. */
gboolean mrw_plugin_register_static(const MrwPluginDesc *desc);

/* Called from a plugin's init function. */
gboolean mrw_element_register(MrwPlugin *plugin, const gchar *name, guint rank, GType type);
/* Takes no reference on caps; extensions is comma-separated or NULL. */
gboolean mrw_type_find_register(MrwPlugin *plugin, const gchar *name, guint rank, MrwTypeFindFunction func,
                                const gchar *extensions, MrwCaps *possible_caps, gpointer user_data,
                                GDestroyNotify notify);
gboolean mrw_tracer_register(MrwPlugin *plugin, const gchar *name, GType type);
gboolean mrw_device_provider_register(MrwPlugin *plugin, const gchar *name, guint rank, GType type);
/* Marks an element type's factory as left out of generated documentation. */
void mrw_element_type_set_skip_documentation(GType type);

#define MRW_TYPE_REGISTRY (mrw_registry_get_type())
G_DECLARE_FINAL_TYPE(MrwRegistry, mrw_registry, MRW, REGISTRY, MrwObject)
MrwRegistry *mrw_registry_get(void);                        /* borrowed */
GList *mrw_registry_get_plugin_list(MrwRegistry *registry); /* new references, registry order */
/* Features of one plugin name, or every feature of a type when plugin_name is NULL. */
GList *mrw_registry_get_feature_list_by_plugin(MrwRegistry *registry, const gchar *plugin_name);
GList *mrw_registry_get_feature_list(MrwRegistry *registry, GType type);
MrwPluginFeature *mrw_registry_lookup_feature(MrwRegistry *registry, const gchar *name);
MrwPluginFeature *mrw_registry_find_feature(MrwRegistry *registry, const gchar *name, GType type);
MrwPlugin *mrw_registry_find_plugin(MrwRegistry *registry, const gchar *name);
void mrw_plugin_list_free(GList *list);
void mrw_plugin_feature_list_free(GList *list);

G_END_DECLS
