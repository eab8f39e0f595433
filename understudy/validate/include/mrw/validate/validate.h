/* The stand-in validation library: a runner that collects issue reports and turns them into an
 * exit code, monitors attached to pipelines and their elements, scenarios (files of actions run
 * on the pipeline), action types, issue types, media-info files and test files. One header holds
 * the whole C interface. */
#pragma once

#include <mrw/mrw.h>

G_BEGIN_DECLS

/* ---- initialisation, printing, process-wide settings ---- */

/* Reads the library's debug level from MRW_DEBUG ("validate:N"): reports are also printed to
 * standard error as they are made, criticals from N = 1, warnings too from 2, issues from 3. */
void mrw_validate_init_debug(void);
/* Registers the issue and action types; scenarios and test files need it. Safe to call twice. */
void mrw_validate_init(void);
gboolean mrw_validate_is_initialized(void);
void mrw_validate_deinit(void);

/* Prints to standard output. The source (NULL, a scenario, an action or an action type) sets
 * the prefix of the line. */
void mrw_validate_printf(gpointer source, const gchar *format, ...) G_GNUC_PRINTF(2, 3);
/* Prints the message to standard error and ends the process with status 1. */
void mrw_validate_abort(const gchar *format, ...) G_GNUC_PRINTF(1, 2) G_GNUC_NORETURN;

/* TRUE when MRW_VALIDATE lists "fail-on-missing-plugin". */
gboolean mrw_validate_fail_on_missing_plugin(void);
/* Marks the test as skipped and says why on standard output. */
void mrw_validate_skip_test(const gchar *format, ...) G_GNUC_PRINTF(1, 2);
gboolean mrw_validate_test_is_skipped(void);
/* On a fault signal the process waits for a debugger when standard error is a terminal;
 * otherwise it dies of the signal as usual, so unattended runs never hang. */
void mrw_validate_spin_on_fault_signals(void);

/* Values that scenarios and test files may refer to as $(name); the structure is copied.
 * "videosink" and "audiosink" are the sinks a test file's pipeline uses. */
void mrw_validate_set_globals(const MrwStructure *globals);

/* ---- structure files and helpers ---- */

/* Parses a file of structures, one per line ("name, field=value, ..."), lines continued with
 * a trailing backslash, '#' comments. Values may be lists: field={ "a", "b" } (a string
 * array). A new list of MrwStructure (free with mrw_structure_free), or NULL with an error. */
GList *mrw_validate_utils_structs_parse_from_filename(const gchar *path, GError **error);
/* A string array field (or a single string) as a new NULL-terminated array; NULL without it. */
gchar **mrw_validate_utils_get_strv(const MrwStructure *structure, const gchar *field);

/* ---- issues and reports ---- */

typedef GQuark MrwValidateIssueId;
#define MRW_VALIDATE_ISSUE_ID(text) ((MrwValidateIssueId)g_quark_from_string(text))

typedef enum {
  MRW_VALIDATE_REPORT_LEVEL_CRITICAL = 0,
  MRW_VALIDATE_REPORT_LEVEL_WARNING = 1,
  MRW_VALIDATE_REPORT_LEVEL_ISSUE = 2,
  MRW_VALIDATE_REPORT_LEVEL_IGNORE = 3,
} MrwValidateReportLevel;
const gchar *mrw_validate_report_level_get_name(MrwValidateReportLevel level);

typedef struct _MrwValidateIssue MrwValidateIssue;
/* The id text is "area::name". */
MrwValidateIssue *mrw_validate_issue_new(MrwValidateIssueId id, const gchar *summary, const gchar *description,
                                         MrwValidateReportLevel default_level);
/* The library takes the issue; a second issue with the same id replaces the first. */
void mrw_validate_issue_register(MrwValidateIssue *issue);
MrwValidateIssue *mrw_validate_issue_from_id(MrwValidateIssueId id); /* borrowed or NULL */
const gchar *mrw_validate_issue_get_summary(MrwValidateIssue *issue);
MrwValidateReportLevel mrw_validate_issue_get_default_level(MrwValidateIssue *issue);
/* Lists every known issue type with its level, summary and description. */
void mrw_validate_print_issues(void);

typedef struct _MrwValidateReport MrwValidateReport;
#define MRW_VALIDATE_TYPE_REPORT (mrw_validate_report_get_type())
GType mrw_validate_report_get_type(void);
MrwValidateReport *mrw_validate_report_ref(MrwValidateReport *report);
void mrw_validate_report_unref(MrwValidateReport *report);
MrwValidateReportLevel mrw_validate_report_get_level(MrwValidateReport *report);
MrwValidateIssueId mrw_validate_report_get_issue_id(MrwValidateReport *report);
const gchar *mrw_validate_report_get_message(MrwValidateReport *report);
/* Name of the reporter that made it (an element path, a scenario name). */
const gchar *mrw_validate_report_get_reporter_name(MrwValidateReport *report);

typedef struct _MrwValidateRunner MrwValidateRunner;

/* What makes reports: monitors and scenarios. */
#define MRW_VALIDATE_TYPE_REPORTER (mrw_validate_reporter_get_type())
G_DECLARE_INTERFACE(MrwValidateReporter, mrw_validate_reporter, MRW_VALIDATE, REPORTER, GObject)
struct _MrwValidateReporterInterface {
  GTypeInterface parent;
  /* Newly allocated. */
  gchar *(*get_reporting_name)(MrwValidateReporter *reporter);
  MrwValidateRunner *(*get_runner)(MrwValidateReporter *reporter); /* borrowed or NULL */
};
/* Reports an issue of a registered type (unknown ids are reported as criticals). */
void mrw_validate_report(MrwValidateReporter *reporter, MrwValidateIssueId issue_id, const gchar *format, ...)
    G_GNUC_PRINTF(3, 4);
/* Turns GLib warnings and criticals of the process into reports of this reporter. */
void mrw_validate_reporter_set_handle_g_logs(MrwValidateReporter *reporter);
/* Forgets the reports this reporter made (the runner keeps its own). */
void mrw_validate_reporter_purge_reports(MrwValidateReporter *reporter);
/* The reports this reporter made, oldest first; borrowed. */
GList *mrw_validate_reporter_get_reports(MrwValidateReporter *reporter);

/* ---- the runner ---- */

/* Signals: "report-added" (MrwValidateReport *) on the thread that made the report. */
#define MRW_VALIDATE_TYPE_RUNNER (mrw_validate_runner_get_type())
G_DECLARE_FINAL_TYPE(MrwValidateRunner, mrw_validate_runner, MRW_VALIDATE, RUNNER, GObject)
MrwValidateRunner *mrw_validate_runner_new(void);
/* Every report so far, oldest first; free with g_list_free_full(.., mrw_validate_report_unref). */
GList *mrw_validate_runner_get_reports(MrwValidateRunner *runner);
guint mrw_validate_runner_get_reports_count(MrwValidateRunner *runner);
/* The verdict: 18 when a critical issue was reported, else 0. With print_result the reports are
 * printed first. */
int mrw_validate_runner_exit(MrwValidateRunner *runner, gboolean print_result);

/* Hooks on framework events, called on the thread where the monitor noticed them. The only hook
 * is "bin-add-post": an element was added to a monitored bin (seen when the monitor next looks
 * at the bin: at every bus message and state change of the pipeline). */
typedef void (*MrwValidateBinAddPostHook)(MrwValidateRunner *runner, guint64 timestamp, MrwBin *bin,
                                          MrwElement *element, gboolean result, gpointer user_data);
/* FALSE for an unknown hook name. */
gboolean mrw_validate_runner_register_hook(MrwValidateRunner *runner, const gchar *hook_name, GCallback func,
                                           gpointer user_data);

/* ---- media-info files ---- */

/* A media-info file: an XML "file-node" element with the attributes "uri" (required),
 * "file-size" (bytes) and "seekable", and an optional "streams" child whose "caps" attribute
 * is the container's media type. A monitor given one checks, when the pipeline first plays, that
 * its file source reads that file with that size and media type. */
#define MRW_VALIDATE_TYPE_MEDIA_DESCRIPTOR (mrw_validate_media_descriptor_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwValidateMediaDescriptor, mrw_validate_media_descriptor, MRW_VALIDATE, MEDIA_DESCRIPTOR,
                         GObject)
struct _MrwValidateMediaDescriptorClass {
  GObjectClass parent_class;
};
const gchar *mrw_validate_media_descriptor_get_uri(MrwValidateMediaDescriptor *descriptor);
/* -1 when the file does not say. */
gint64 mrw_validate_media_descriptor_get_file_size(MrwValidateMediaDescriptor *descriptor);
/* NULL when the file does not say. */
const gchar *mrw_validate_media_descriptor_get_caps(MrwValidateMediaDescriptor *descriptor);

#define MRW_VALIDATE_TYPE_MEDIA_DESCRIPTOR_PARSER (mrw_validate_media_descriptor_parser_get_type())
G_DECLARE_FINAL_TYPE(MrwValidateMediaDescriptorParser, mrw_validate_media_descriptor_parser, MRW_VALIDATE,
                     MEDIA_DESCRIPTOR_PARSER, MrwValidateMediaDescriptor)
/* NULL with an error when the file cannot be read or is not a media-info file. */
MrwValidateMediaDescriptorParser *mrw_validate_media_descriptor_parser_new(MrwValidateRunner *runner,
                                                                           const gchar *xml_path, GError **error);

/* ---- monitors ---- */

typedef enum {
  MRW_VALIDATE_VERBOSITY_NONE = 0,
  MRW_VALIDATE_VERBOSITY_POSITION = 1 << 1,
  MRW_VALIDATE_VERBOSITY_MESSAGES = 1 << 2,
  MRW_VALIDATE_VERBOSITY_PROPS_CHANGES = 1 << 3,
  MRW_VALIDATE_VERBOSITY_NEW_ELEMENTS = 1 << 4,
  MRW_VALIDATE_VERBOSITY_ALL = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 4),
} MrwValidateVerbosityFlags;
/* Flags type with the nicks "none", "position", "messages", "props-changes", "new-elements", "all". */
GType mrw_validate_verbosity_flags_get_type(void);
#define MRW_VALIDATE_TYPE_VERBOSITY_FLAGS (mrw_validate_verbosity_flags_get_type())

typedef struct _MrwValidateScenario MrwValidateScenario;

/* Properties: "object" (the monitored MrwObject, construct-only), "runner" (construct-only),
 * "verbosity" (MrwValidateVerbosityFlags, read-write), "handles-states" (read-only: TRUE when
 * the pipeline's scenario sets the states itself). A monitor is kept with its object as the
 * object data "validate-monitor". */
#define MRW_VALIDATE_TYPE_MONITOR (mrw_validate_monitor_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwValidateMonitor, mrw_validate_monitor, MRW_VALIDATE, MONITOR, MrwObject)
struct _MrwValidateMonitorClass {
  MrwObjectClass parent_class;
};
MrwObject *mrw_validate_monitor_get_target(MrwValidateMonitor *monitor); /* borrowed */
void mrw_validate_monitor_set_media_descriptor(MrwValidateMonitor *monitor, MrwValidateMediaDescriptor *descriptor);
/* The scenario run on the monitored pipeline (bin monitors only); borrowed or NULL. */
MrwValidateScenario *mrw_validate_monitor_get_scenario(MrwValidateMonitor *monitor);

#define MRW_VALIDATE_TYPE_ELEMENT_MONITOR (mrw_validate_element_monitor_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwValidateElementMonitor, mrw_validate_element_monitor, MRW_VALIDATE, ELEMENT_MONITOR,
                         MrwValidateMonitor)
struct _MrwValidateElementMonitorClass {
  MrwValidateMonitorClass parent_class;
};
/* From the element's class: its "klass" metadata names a decoder. */
gboolean mrw_validate_element_monitor_is_decoder(MrwValidateElementMonitor *monitor);

#define MRW_VALIDATE_TYPE_BIN_MONITOR (mrw_validate_bin_monitor_get_type())
G_DECLARE_DERIVABLE_TYPE(MrwValidateBinMonitor, mrw_validate_bin_monitor, MRW_VALIDATE, BIN_MONITOR,
                         MrwValidateElementMonitor)
struct _MrwValidateBinMonitorClass {
  MrwValidateElementMonitorClass parent_class;
};

/* Watches the pipeline's bus through its synchronous handler (a program must not install one
 * of its own), reports error and warning messages, and runs the scenarios that
 * MRW_VALIDATE_SCENARIO or the test file name: "name-or-path[->pipeline-name-pattern]" items
 * separated by ':'; config scenarios among them are applied at once. */
#define MRW_VALIDATE_TYPE_PIPELINE_MONITOR (mrw_validate_pipeline_monitor_get_type())
G_DECLARE_FINAL_TYPE(MrwValidatePipelineMonitor, mrw_validate_pipeline_monitor, MRW_VALIDATE, PIPELINE_MONITOR,
                     MrwValidateBinMonitor)

/* The monitor that fits the target (pipeline, bin or element); parent may be NULL. Scenario
 * files that cannot be found or read end the process through mrw_validate_abort. */
MrwValidateMonitor *mrw_validate_monitor_factory_create(MrwObject *target, MrwValidateRunner *runner,
                                                        MrwValidateMonitor *parent);

/* ---- scenarios and actions ---- */

typedef enum {
  MRW_VALIDATE_EXECUTE_ACTION_ERROR = 0,
  MRW_VALIDATE_EXECUTE_ACTION_OK = 1,
  MRW_VALIDATE_EXECUTE_ACTION_ASYNC = 2, /* finished later with mrw_validate_action_set_done */
  MRW_VALIDATE_EXECUTE_ACTION_ERROR_REPORTED = 4,
} MrwValidateExecuteActionReturn;

typedef enum {
  MRW_VALIDATE_ACTION_TYPE_NONE = 0,
  MRW_VALIDATE_ACTION_TYPE_CONFIG = 1 << 1, /* may stand in a config scenario, run at once */
  MRW_VALIDATE_ACTION_TYPE_ASYNC = 1 << 2,
} MrwValidateActionTypeFlags;

typedef struct {
  const gchar *name;
  const gchar *description;
  gboolean mandatory;
  const gchar *types;
  const gchar *possible_variables;
  const gchar *def;
  gpointer _padding[4];
} MrwValidateActionParameter;

/* A scenario: properties "pipeline" (read-only MrwElement, NULL once it is gone). Signals:
 * "done" when its last action has finished. It is a reporter; its request to stop is a
 * request-state message for NULL whose source is the scenario. */
#define MRW_VALIDATE_TYPE_SCENARIO (mrw_validate_scenario_get_type())
G_DECLARE_FINAL_TYPE(MrwValidateScenario, mrw_validate_scenario, MRW_VALIDATE, SCENARIO, MrwObject)
/* The pipeline (new reference) or NULL once it has been destroyed. */
MrwElement *mrw_validate_scenario_get_pipeline(MrwValidateScenario *scenario);
/* The scenario's "description" structure (borrowed) or NULL. */
const MrwStructure *mrw_validate_scenario_get_description(MrwValidateScenario *scenario);
/* The state the scenario last asked the pipeline for (PAUSED before its first set-state). */
MrwState mrw_validate_scenario_get_target_state(MrwValidateScenario *scenario);
gboolean mrw_validate_scenario_handles_states(MrwValidateScenario *scenario);

#define MRW_VALIDATE_TYPE_ACTION (mrw_validate_action_get_type())
G_DECLARE_FINAL_TYPE(MrwValidateAction, mrw_validate_action, MRW_VALIDATE, ACTION, GObject)
const gchar *mrw_validate_action_get_type_name(MrwValidateAction *action);
/* The action's fields as written in the scenario, $(variables) replaced; borrowed. */
const MrwStructure *mrw_validate_action_get_structure(MrwValidateAction *action);
MrwValidateScenario *mrw_validate_action_get_scenario(MrwValidateAction *action); /* borrowed or NULL */
/* Ends an action that returned ASYNC; the scenario goes on with its next action. */
void mrw_validate_action_set_done(MrwValidateAction *action);

typedef gint (*MrwValidateExecuteAction)(MrwValidateScenario *scenario, MrwValidateAction *action);

#define MRW_VALIDATE_TYPE_ACTION_TYPE (mrw_validate_action_type_get_type())
G_DECLARE_FINAL_TYPE(MrwValidateActionType, mrw_validate_action_type, MRW_VALIDATE, ACTION_TYPE, GObject)
/* The parameter table ends with an entry whose name is NULL; it is copied. Registering a name
 * again replaces the earlier type. Returns the type (borrowed). */
MrwValidateActionType *mrw_validate_register_action_type(const gchar *type_name, const gchar *implementer_name,
                                                         MrwValidateExecuteAction function,
                                                         const MrwValidateActionParameter *parameters,
                                                         const gchar *description, MrwValidateActionTypeFlags flags);
MrwValidateActionType *mrw_validate_get_action_type(const gchar *type_name); /* borrowed or NULL */
const gchar *mrw_validate_action_type_get_name(MrwValidateActionType *type);
/* With no names: one line per action type. With names: the full description of each ("all":
 * of every type). FALSE when a named type does not exist. */
gboolean mrw_validate_print_action_types(const gchar **wanted, gint num_wanted);

/* Lists the available scenarios: those in the directories of MRW_VALIDATE_SCENARIOS_PATH
 * (':'-separated), the user's data directory ("morwen-1.0/validate/scenarios") and the library's
 * own, or only the named ones (names or paths) when some are given. With an output file the
 * details go there as a key file too. Non-zero when a named scenario is missing, a file does not
 * parse, or the output file cannot be written. */
int mrw_validate_list_scenarios(gchar **names, gint num_names, gchar *output_file);

/* ---- test files ---- */

/* Reads a test file (structures as in scenario files: one "meta" structure with the string
 * array "args", the words of the pipeline, and the actions the test runs). The actions become
 * the scenario of the pipeline monitor; $(videosink) and $(audiosink) in the arguments are
 * "fakesink" with use_fakesinks, else the globals' sinks. Returns the meta structure (borrowed,
 * valid until deinit); a file that cannot be read ends the process through mrw_validate_abort. */
const MrwStructure *mrw_validate_setup_test_file(const gchar *testfile, gboolean use_fakesinks);
/* TRUE once a test file has been set up. */
gboolean mrw_validate_has_test_file(void);

G_END_DECLS
