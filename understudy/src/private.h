/* Internals shared by the stand-in framework's sources; not part of its interface. */
#pragma once

#include "mrw/mrw.h"

G_BEGIN_DECLS

void mrw_registry_init_builtin(void);
void mrw_registry_scan_path(const gchar *path_list);
void mrw_registry_shutdown(void);
void mrw_plugin_add_feature(MrwPlugin *plugin, MrwPluginFeature *feature);
void mrw_element_set_factory(MrwElement *element, MrwElementFactory *factory);
/* Calls the pad's own getrange function (a source's pad, driven by the streaming thread). */
MrwFlowReturn mrw_pad_get_range_own(MrwPad *pad, guint64 offset, guint size, GBytes **buffer);
gboolean mrw_pad_has_getrange(MrwPad *pad);
/* The ghost pad whose inner proxy this is (borrowed), or NULL for any other pad. */
MrwPad *mrw_ghost_pad_of_proxy(MrwPad *pad);
/* Completes the element's ASYNC state change and goes on to the state asked for meanwhile;
 * FALSE when there was none to complete, or give_up was set while a change held the element. */
gboolean mrw_element_continue_state(MrwElement *element, const gint *give_up);
/* The element's ASYNC state change will not complete: waiters are told of the failure (once a
 * change in progress has returned; not when give_up was set first). */
void mrw_element_abort_state(MrwElement *element, const gint *give_up);
/* What an element answers by default: its pipeline takes the end-of-stream event and knows the
 * position; the duration is the longest its sources report. */
gboolean mrw_element_default_send_event(MrwElement *element, MrwEvent *event);
gboolean mrw_element_default_query_position(MrwElement *element, gint format, gint64 *cur);
gboolean mrw_element_default_query_duration(MrwElement *element, gint format, gint64 *duration);
/* Told by pads when data reaches a sink, so that the pipeline knows its sinks prerolled. */
void mrw_pipeline_note_sink_data(void);
/* With flushing set, the bus drops what it holds and keeps no message posted until it is unset;
 * its sync handler still sees each one. */
void mrw_bus_set_flushing(MrwBus *bus, gboolean flushing);
/* Takes the value (which may be NULL). */
MrwMessage *mrw_message_new_property_notify(MrwObject *src, const gchar *name, GValue *value);
/* A boxed type whose values turn into text (in structures, messages and value dumps). */
GType mrw_boxed_type_register_with_text(const gchar *name, GBoxedCopyFunc copy, GBoxedFreeFunc free_func,
                                        GValueTransform to_text);
/* When the framework was initialised (mrw_util_get_timestamp's clock). */
guint64 mrw_init_timestamp(void);

/* Built-in plugins. */
extern const MrwPluginDesc mrw_core_elements_desc;
extern const MrwPluginDesc mrw_type_finders_desc;
extern const MrwPluginDesc mrw_core_tracers_desc;

/* Type finding over bytes held in memory: the whole stream when length equals size. */
struct _MrwTypeFind {
  const guint8 *data;
  gsize size;
  guint64 length;
  guint best_probability;
  MrwCaps *best_caps;
};
/* Runs the registered type finders, highest rank first, until one is certain. */
void mrw_type_find_run(MrwTypeFind *find);

/* Version of the framework; plugins of the distribution carry it too. */
#define MRW_VERSION_MAJOR 1
#define MRW_VERSION_MINOR 29
#define MRW_VERSION_MICRO 2
#define MRW_VERSION_TEXT "1.29.2"
#define MRW_SOURCE_MODULE "morwen-core"
#define MRW_PACKAGE_NAME "Morwen understudy"
#define MRW_ORIGIN_URL "https://morwen.example/"
#define MRW_RELEASE_DATE "2026-11-20T12:00Z"

G_END_DECLS

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>
/* Values in order: what value arrays and tags with several values hold. */
struct MrwValueList {
  std::vector<GValue> values;
};
MrwValueList *mrw_value_list_copy(const MrwValueList *list);
void mrw_value_list_free(MrwValueList *list);
void mrw_value_list_append(MrwValueList *list, const GValue *value);
/* The values' text between the brackets: "{ a, b }", "< >". */
std::string mrw_value_list_to_text(const MrwValueList *list, const char *open, const char *close);
/* Metadata of an element type's own class, in the order it was added. */
std::vector<std::pair<std::string, std::string>> mrw_element_class_metadata_list(GType type);
#endif
