/* Scenario actions that edit the timeline of the pipeline they run on. */
#include "private.h"

#include <mrw/validate/validate.h>

namespace {

// These actions let a validation scenario change the timeline of the pipeline it runs on. Both
// handlers look the timeline up through the scenario and fail with an action error when there is
// no pipeline or it is of another type. Adding turns the action's fields into one line of
// description text and hands it to the description loader, while removing searches the layers by
// name. Either way the edit is committed before success is reported. The registration function at
// the end ties the handlers to their action names and parameter tables.
MXETimeline *scenario_timeline(MrwValidateScenario *scenario) {
  g_autoptr(MrwElement) pipeline = mrw_validate_scenario_get_pipeline(scenario);
  return pipeline && MXE_IS_PIPELINE(pipeline) ? mxe_pipeline_get_timeline(MXE_PIPELINE(pipeline)) : nullptr;
}

// Gives an empty string both for a missing field and for a value with no text form, so a caller
// that must tell "absent" from "empty" has to look the field up itself.
std::string field_text(const MrwStructure *s, const gchar *field) {
  const GValue *v = mrw_structure_get_value(s, field);
  if (v == nullptr)
    return "";
  if (G_VALUE_HOLDS_STRING(v))
    return g_value_get_string(v) ? g_value_get_string(v) : "";
  if (G_VALUE_HOLDS_DOUBLE(v)) {
    // g_ascii_dtostr writes a dot as decimal separator in every locale, so 1.5 never becomes
    // "1,5". The returned string copies the buffer before it goes out of scope.
    gchar buf[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_dtostr(buf, sizeof buf, g_value_get_double(v));
  }
  g_autofree gchar *text = mrw_value_serialize(v);
  return text ? text : "";
}

gint add_clip(MrwValidateScenario *scenario, MrwValidateAction *action) {
  const MrwStructure *s = mrw_validate_action_get_structure(action);
  MXETimeline *timeline = scenario_timeline(scenario);
  if (timeline == nullptr)
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR;
  // The action reads as a clip of the timeline description; quoting keeps odd values whole.
  std::string text = "+clip \"" + field_text(s, "asset-id") + "\"";
  // Pairs each action field with its key in the description; only layer-priority changes its name.
  // Absent fields are skipped, which leaves the default to the loader. A start of 1.5 adds
  // start="1.5".
  for (const auto &[field, key] : {std::pair{"name", "name"},
                                   {"layer-priority", "layer"},
                                   {"start", "start"},
                                   {"inpoint", "inpoint"},
                                   {"duration", "duration"}}) {
    if (mrw_structure_get_value(s, field) == nullptr)
      continue;
    std::string value;
    // A backslash goes before quotes and backslashes, so the name a"b is written as a\"b and does
    // not end the quoted value early.
    for (char c : field_text(s, field)) {
      if (c == '"' || c == '\\')
        value += '\\';
      value += c;
    }
    text += std::string(" ") + key + "=\"" + value + "\"";
  }
  GList *asset_errors = nullptr;
  g_autoptr(GError) error = nullptr;
  // The load has to run first because it fills asset_errors. A load that returns TRUE but lists
  // asset errors still counts as failed.
  gboolean ok = mxe_description_load(timeline, text.c_str(), &asset_errors, &error) && asset_errors == nullptr;
  g_list_free_full(asset_errors, (GDestroyNotify)g_error_free);
  if (!ok)
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR;
  mxe_timeline_commit(timeline);
  return MRW_VALIDATE_EXECUTE_ACTION_OK;
}

gint remove_clip(MrwValidateScenario *scenario, MrwValidateAction *action) {
  MXETimeline *timeline = scenario_timeline(scenario);
  std::string name = field_text(mrw_validate_action_get_structure(action), "name");
  if (timeline == nullptr)
    return MRW_VALIDATE_EXECUTE_ACTION_ERROR;
  // Only the first match goes, in layer order. The function returns right after the removal, so it
  // never steps on through a list it has just changed.
  for (const GList *l = mxe_timeline_get_layers(timeline); l; l = l->next)
    for (const GList *c = mxe_layer_get_clips(MXE_LAYER(l->data)); c; c = c->next)
      if (name == mxe_timeline_element_get_name(MXE_CLIP(c->data))) {
        mxe_layer_remove_clip(MXE_LAYER(l->data), MXE_CLIP(c->data));
        mxe_timeline_commit(timeline);
        return MRW_VALIDATE_EXECUTE_ACTION_OK;
      }
  return MRW_VALIDATE_EXECUTE_ACTION_ERROR;
}

} // namespace

// The TRUE entries mark the required parameters, and a null name ends each table. The tables are
// static, so their addresses stay valid after this function returns.
void mxe_validate_register_action_types(void) {
  static const MrwValidateActionParameter add_params[] = {
      {"asset-id", "The URI of the media the clip shows", TRUE, "string", nullptr, nullptr, {}},
      {"name", "The name of the new clip", FALSE, "string", nullptr, nullptr, {}},
      {"layer-priority", "The layer the clip goes in", FALSE, "int", nullptr, "0", {}},
      {"start", "Where the clip starts on the timeline, in seconds", FALSE, "double", nullptr, nullptr, {}},
      {"inpoint", "Where the clip starts in its media, in seconds", FALSE, "double", nullptr, "0", {}},
      {"duration", "How long the clip lasts, in seconds", FALSE, "double", nullptr, nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, {}}};
  static const MrwValidateActionParameter remove_params[] = {
      {"name", "The name of the clip to remove", TRUE, "string", nullptr, nullptr, {}},
      {nullptr, nullptr, FALSE, nullptr, nullptr, nullptr, {}}};
  mrw_validate_register_action_type("add-clip", "mxe", add_clip, add_params,
                                    "Adds a clip to the timeline of the pipeline and commits it.",
                                    MRW_VALIDATE_ACTION_TYPE_NONE);
  mrw_validate_register_action_type("remove-clip", "mxe", remove_clip, remove_params,
                                    "Removes the named clip from the timeline of the pipeline and commits it.",
                                    MRW_VALIDATE_ACTION_TYPE_NONE);
}
