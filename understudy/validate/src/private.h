/* Internals shared by the validation library's sources; not part of its interface. */
#pragma once

#include "mrw/validate/validate.h"

#include <string>
#include <vector>

/* Debug threshold of the library's own category (from MRW_DEBUG "validate:N"). */
gint mrw_validate_debug_level(void);
void mrw_validate_ensure_init(void);

/* Registers the built-in issue types and action types. */
void mrw_validate_register_builtin_issues(void);
void mrw_validate_register_builtin_action_types(void);
void mrw_validate_clear_issues(void);
void mrw_validate_clear_action_types(void);

/* Replaces $(name) in the text from the globals and the extra variables; unknown names stay. */
std::string mrw_validate_substitute(const std::string &text, const MrwStructure *extra);
/* A copy of the structure with $(name) replaced in its string fields. */
MrwStructure *mrw_validate_structure_substitute(const MrwStructure *s, const MrwStructure *extra);
const MrwStructure *mrw_validate_get_globals(void);
/* Reads a whole regular file (NUL-terminated); anything else is an error, a FIFO included. */
gboolean mrw_validate_read_file(const gchar *path, gchar **contents, gsize *length, GError **error);

/* Action types. */
MrwValidateExecuteAction mrw_validate_action_type_get_function(MrwValidateActionType *type);
MrwValidateActionTypeFlags mrw_validate_action_type_get_flags(MrwValidateActionType *type);
/* The first mandatory parameter the structure lacks, or NULL. */
const gchar *mrw_validate_action_type_missing_parameter(MrwValidateActionType *type, const MrwStructure *s);

/* Actions. */
MrwValidateAction *mrw_validate_action_new(MrwValidateScenario *scenario, MrwValidateActionType *type,
                                           MrwStructure *structure);
MrwValidateActionType *mrw_validate_action_get_action_type(MrwValidateAction *action);
/* Printing prefix of a source of mrw_validate_printf. */
gchar *mrw_validate_scenario_print_prefix(MrwValidateScenario *scenario);

/* Scenarios. */
/* Finds a scenario file by name or path; newly allocated or NULL. */
gchar *mrw_validate_scenario_find_file(const gchar *name_or_path);
/* Reads a scenario file's structures; NULL with an error. */
GList *mrw_validate_scenario_read_file(const gchar *path, GError **error);
/* Builds a scenario over the pipeline from structures (description or meta first, actions);
 * NULL with an error when an action is unknown or lacks a mandatory parameter. */
MrwValidateScenario *mrw_validate_scenario_new_from_structures(const gchar *name, GList *structures,
                                                               MrwElement *pipeline, MrwValidateRunner *runner,
                                                               GError **error);
gboolean mrw_validate_scenario_is_config(MrwValidateScenario *scenario);
/* Runs a config scenario's actions at once. */
void mrw_validate_scenario_apply_config(MrwValidateScenario *scenario);
/* Called by the pipeline monitor on the main thread. */
void mrw_validate_scenario_pipeline_message(MrwValidateScenario *scenario, MrwMessage *message);
/* Called on the thread of the state change: the pipeline went below PAUSED. */
void mrw_validate_scenario_pipeline_stopping(MrwValidateScenario *scenario);

/* Test files. */
GList *mrw_validate_test_file_actions(void); /* borrowed structures */
const gchar *mrw_validate_test_file_name(void);
const MrwStructure *mrw_validate_test_file_meta(void);
void mrw_validate_test_file_clear(void);

/* Runner hooks. */
void mrw_validate_runner_call_bin_add_post(MrwValidateRunner *runner, MrwBin *bin, MrwElement *element);

/* Reports made by the reporter are kept with it as well. */
void mrw_validate_reporter_keep_report(MrwValidateReporter *reporter, MrwValidateReport *report);
MrwValidateReport *mrw_validate_report_new(MrwValidateIssue *issue, MrwValidateIssueId id, const gchar *reporter_name,
                                           const gchar *message);
void mrw_validate_runner_add_report(MrwValidateRunner *runner, MrwValidateReport *report);
void mrw_validate_reporter_stop_handling_g_logs(void);

#define MRW_VALIDATE_ERROR (mrw_validate_error_quark())
GQuark mrw_validate_error_quark(void);

/* Scenario services for the action types. */
void mrw_validate_scenario_action_done(MrwValidateScenario *scenario, MrwValidateAction *action);
void mrw_validate_scenario_set_target_state(MrwValidateScenario *scenario, MrwState state);
/* Ends the action after the time, unless the scenario stops first. */
void mrw_validate_scenario_add_timeout(MrwValidateScenario *scenario, MrwValidateAction *action, guint ms);
/* Ends the action when a message of the type reaches the pipeline's bus. */
void mrw_validate_scenario_wait_for_message(MrwValidateScenario *scenario, MrwValidateAction *action,
                                            MrwMessageType type);
/* Asks the program to stop: a request-state message for NULL from the scenario. */
void mrw_validate_scenario_request_stop(MrwValidateScenario *scenario);
/* Starts a scenario that handles the states itself on the next main-loop iteration. */
void mrw_validate_scenario_begin(MrwValidateScenario *scenario);
