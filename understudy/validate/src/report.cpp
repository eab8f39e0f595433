/* Issue types, reports, and the reporter interface that monitors and scenarios implement;
 * GLib warnings and criticals turned into reports. */
#include "private.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

// A kind of problem, keyed by the text of its id. Once registered it belongs to the registry
// below. Reports copy the level instead of pointing here, so a report stays usable after its issue
// type is replaced or cleared.
struct _MrwValidateIssue {
  MrwValidateIssueId id;
  std::string summary;
  std::string description;
  MrwValidateReportLevel level;
};

// One occurrence of an issue. The strings are copies, so nothing here depends on the reporter
// staying alive. It is reference counted because the reporter's list and the runner's list can
// hold the same report; the count starts at 1 for the creator.
struct _MrwValidateReport {
  gint refcount = 1;
  MrwValidateIssueId id = 0;
  MrwValidateReportLevel level = MRW_VALIDATE_REPORT_LEVEL_CRITICAL;
  std::string reporter_name;
  std::string message;
};

namespace {

std::mutex issues_lock;
// Takes no lock itself, so callers hold issues_lock around the call and around their use of the
// map. The map is created on first use and never deleted, which keeps it out of static destruction
// at program exit. Its ordering by id text gives the printed list its order.
std::map<std::string, MrwValidateIssue *> &issues() {
  static auto *map = new std::map<std::string, MrwValidateIssue *>;
  return *map;
}

struct Builtin {
  const char *id, *summary, *description;
  MrwValidateReportLevel level;
};
const Builtin builtin_issues[] = {
    {"runtime::error-message", "We got an ERROR message on the bus",
     "An element of the pipeline posted an error message on the bus.", MRW_VALIDATE_REPORT_LEVEL_CRITICAL},
    {"runtime::warning-message", "We got a WARNING message on the bus",
     "An element of the pipeline posted a warning message on the bus.", MRW_VALIDATE_REPORT_LEVEL_WARNING},
    {"scenario::not-ended", "All the actions were not executed before the program stopped",
     "The pipeline stopped while actions of its scenario were still waiting to run.",
     MRW_VALIDATE_REPORT_LEVEL_CRITICAL},
    {"scenario::execution-error", "The execution of an action did not properly happen",
     "An action of the scenario could not be executed.", MRW_VALIDATE_REPORT_LEVEL_CRITICAL},
    {"g-log::warning", "We got a g_log warning", "The program logged a warning through GLib.",
     MRW_VALIDATE_REPORT_LEVEL_WARNING},
    {"g-log::critical", "We got a g_log critical issue",
     "The program logged a critical message through GLib: something is used the wrong way.",
     MRW_VALIDATE_REPORT_LEVEL_CRITICAL},
    {"media-info::file-not-played", "The media-info file's media was not played",
     "No file source of the pipeline reads the file that the media-info file describes.",
     MRW_VALIDATE_REPORT_LEVEL_CRITICAL},
    {"media-info::file-size-incorrect", "The file size is not the one the media-info file gives",
     "The file that the pipeline plays does not have the size given in the media-info file.",
     MRW_VALIDATE_REPORT_LEVEL_CRITICAL},
    {"media-info::caps-incorrect", "The media type is not the one the media-info file gives",
     "The type found in the file that the pipeline plays is not the one given in the media-info file.",
     MRW_VALIDATE_REPORT_LEVEL_CRITICAL},
};

void issue_free(MrwValidateIssue *issue) { delete issue; }

} // namespace

const gchar *mrw_validate_report_level_get_name(MrwValidateReportLevel level) {
  switch (level) {
  case MRW_VALIDATE_REPORT_LEVEL_CRITICAL:
    return "critical";
  case MRW_VALIDATE_REPORT_LEVEL_WARNING:
    return "warning";
  case MRW_VALIDATE_REPORT_LEVEL_ISSUE:
    return "issue";
  case MRW_VALIDATE_REPORT_LEVEL_IGNORE:
    return "ignore";
  }
  return "unknown";
}

MrwValidateIssue *mrw_validate_issue_new(MrwValidateIssueId id, const gchar *summary, const gchar *description,
                                         MrwValidateReportLevel default_level) {
  // The zero test has to come first, because g_quark_to_string gives NULL for 0 and strstr cannot
  // take that. An id such as "scenario::not-ended" passes, while "not-ended" is refused and yields
  // NULL.
  g_return_val_if_fail(id != 0 && strstr(g_quark_to_string(id), "::") != nullptr, nullptr);
  return new _MrwValidateIssue{id, summary ? summary : "", description ? description : "", default_level};
}

// Takes ownership of the issue: it is freed when another one replaces it under the same id, or
// when the registry is cleared.
void mrw_validate_issue_register(MrwValidateIssue *issue) {
  g_return_if_fail(issue != nullptr);
  std::lock_guard<std::mutex> hold(issues_lock);
  // Indexing creates an empty slot for a new id, so the first registration and a replacement share
  // the code below.
  MrwValidateIssue *&slot = issues()[g_quark_to_string(issue->id)];
  // Registering the same pointer twice must not free it, or the slot would keep a dangling
  // pointer.
  if (slot != nullptr && slot != issue)
    issue_free(slot);
  slot = issue;
}

// The result is borrowed from the registry, so it is valid only until the id is registered anew or
// the registry is cleared. An id without a type gives NULL.
MrwValidateIssue *mrw_validate_issue_from_id(MrwValidateIssueId id) {
  std::lock_guard<std::mutex> hold(issues_lock);
  auto it = issues().find(g_quark_to_string(id));
  return it == issues().end() ? nullptr : it->second;
}

const gchar *mrw_validate_issue_get_summary(MrwValidateIssue *issue) { return issue->summary.c_str(); }
MrwValidateReportLevel mrw_validate_issue_get_default_level(MrwValidateIssue *issue) { return issue->level; }

void mrw_validate_register_builtin_issues(void) {
  for (const Builtin &b : builtin_issues)
    mrw_validate_issue_register(mrw_validate_issue_new(MRW_VALIDATE_ISSUE_ID(b.id), b.summary, b.description, b.level));
}

// Until types are registered again, reports made after this find no issue type and fall back to
// the critical level.
void mrw_validate_clear_issues(void) {
  std::lock_guard<std::mutex> hold(issues_lock);
  for (auto &kv : issues())
    issue_free(kv.second);
  issues().clear();
}

void mrw_validate_print_issues(void) {
  mrw_validate_ensure_init();
  std::lock_guard<std::mutex> hold(issues_lock);
  mrw_validate_printf(nullptr, "Issue types:\n");
  for (auto &kv : issues()) {
    MrwValidateIssue *issue = kv.second;
    mrw_validate_printf(nullptr, "\n  %s (default level: %s)\n    %s\n    %s\n", kv.first.c_str(),
                        mrw_validate_report_level_get_name(issue->level), issue->summary.c_str(),
                        issue->description.c_str());
  }
}

/* ---- reports ---- */

G_DEFINE_BOXED_TYPE(MrwValidateReport, mrw_validate_report, mrw_validate_report_ref, mrw_validate_report_unref)

MrwValidateReport *mrw_validate_report_new(MrwValidateIssue *issue, MrwValidateIssueId id, const gchar *reporter_name,
                                           const gchar *message) {
  auto *report = new _MrwValidateReport;
  report->id = id;
  // An id nobody registered counts as critical, so a mistyped id turns the runner's verdict into a
  // failure instead of passing unnoticed.
  report->level = issue ? issue->level : MRW_VALIDATE_REPORT_LEVEL_CRITICAL;
  report->reporter_name = reporter_name ? reporter_name : "(unknown)";
  report->message = message ? message : "";
  return report;
}

MrwValidateReport *mrw_validate_report_ref(MrwValidateReport *report) {
  g_atomic_int_inc(&report->refcount);
  return report;
}

// Accepts NULL. The count is atomic because reports may be shared between threads, and whoever
// drops the last reference deletes the report.
void mrw_validate_report_unref(MrwValidateReport *report) {
  if (report != nullptr && g_atomic_int_dec_and_test(&report->refcount))
    delete report;
}

MrwValidateReportLevel mrw_validate_report_get_level(MrwValidateReport *report) { return report->level; }
MrwValidateIssueId mrw_validate_report_get_issue_id(MrwValidateReport *report) { return report->id; }
const gchar *mrw_validate_report_get_message(MrwValidateReport *report) { return report->message.c_str(); }
const gchar *mrw_validate_report_get_reporter_name(MrwValidateReport *report) { return report->reporter_name.c_str(); }

/* ---- reporters ---- */

G_DEFINE_INTERFACE(MrwValidateReporter, mrw_validate_reporter, G_TYPE_OBJECT)

static void mrw_validate_reporter_default_init(MrwValidateReporterInterface *) {}

namespace {

// The reports of one reporter, oldest first, each holding a reference. It is attached to the
// object as data, so an implementer of the interface needs no field of its own for it.
struct Kept {
  GMutex lock;
  GList *reports = nullptr;
};

// GObject calls this when the reporter goes away, which releases the reporter's references. The
// same reports live on if the runner or someone else still holds them.
void kept_free(gpointer data) {
  auto *kept = static_cast<Kept *>(data);
  g_list_free_full(kept->reports, reinterpret_cast<GDestroyNotify>(mrw_validate_report_unref));
  g_mutex_clear(&kept->lock);
  delete kept;
}

Kept *kept_of(MrwValidateReporter *reporter) {
  static GQuark quark = g_quark_from_static_string("mrw-validate-kept-reports");
  // Created on the main thread when the reporter is made (see the monitor and scenario
  // constructors), so later calls from other threads only read it.
  auto *kept = static_cast<Kept *>(g_object_get_qdata(G_OBJECT(reporter), quark));
  if (kept == nullptr) {
    kept = new Kept;
    g_mutex_init(&kept->lock);
    g_object_set_qdata_full(G_OBJECT(reporter), quark, kept, kept_free);
  }
  return kept;
}

GMutex glog_lock;
MrwValidateReporter *glog_reporter = nullptr; // weak
GLogFunc previous_handler = nullptr;
bool handling_glogs = false;

void on_glog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  g_mutex_lock(&glog_lock);
  // The strong reference keeps the reporter alive once the lock is released. The lock must not be
  // held while reporting: that code may log through GLib itself and re-enter this handler, and a
  // GMutex is not recursive.
  MrwValidateReporter *reporter = glog_reporter ? MRW_VALIDATE_REPORTER(g_object_ref(glog_reporter)) : nullptr;
  g_mutex_unlock(&glog_lock);
  if (reporter != nullptr) {
    // The text goes in as an argument, not as the format, so percent signs in it do no harm.
    // Domain "GLib" with message "bad value" becomes "GLib: bad value"; without a domain only the
    // message remains.
    if (level & G_LOG_LEVEL_CRITICAL)
      mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("g-log::critical"), "%s%s%s", domain ? domain : "",
                          domain ? ": " : "", message);
    else if (level & G_LOG_LEVEL_WARNING)
      mrw_validate_report(reporter, MRW_VALIDATE_ISSUE_ID("g-log::warning"), "%s%s%s", domain ? domain : "",
                          domain ? ": " : "", message);
    g_object_unref(reporter);
  }
  // Messages of every level are passed on, so turning some into reports does not remove them from
  // the program's normal log output.
  g_log_default_handler(domain, level, message, nullptr);
}

} // namespace

// Adds a reference of its own, so the caller still has to release the one it holds.
void mrw_validate_reporter_keep_report(MrwValidateReporter *reporter, MrwValidateReport *report) {
  Kept *kept = kept_of(reporter);
  g_mutex_lock(&kept->lock);
  kept->reports = g_list_append(kept->reports, mrw_validate_report_ref(report));
  g_mutex_unlock(&kept->lock);
}

// Builds the message, looks up the level, then hands the report to the reporter's list and to the
// runner if there is one. An ignored level ends the path before either of them sees it.
void mrw_validate_report(MrwValidateReporter *reporter, MrwValidateIssueId issue_id, const gchar *format, ...) {
  g_return_if_fail(MRW_VALIDATE_IS_REPORTER(reporter));
  va_list args;
  va_start(args, format);
  g_autofree gchar *message = g_strdup_vprintf(format, args);
  va_end(args);
  MrwValidateReporterInterface *iface = MRW_VALIDATE_REPORTER_GET_IFACE(reporter);
  g_autofree gchar *name = iface->get_reporting_name ? iface->get_reporting_name(reporter) : nullptr;
  MrwValidateReport *report = nullptr;
  {
    // The lock covers the creation as well as the lookup, since the level is read from the issue
    // while another thread could replace it. It is released before the runner is called, whose
    // signal handlers may look up issues.
    std::lock_guard<std::mutex> hold(issues_lock);
    auto it = issues().find(g_quark_to_string(issue_id));
    report = mrw_validate_report_new(it == issues().end() ? nullptr : it->second, issue_id, name, message);
  }
  if (report->level == MRW_VALIDATE_REPORT_LEVEL_IGNORE) {
    mrw_validate_report_unref(report);
    return;
  }
  // Prints levels numerically below the threshold: with a threshold of 2, levels 0 and 1 are
  // printed. The report is kept whether or not it is printed.
  if ((gint)report->level < mrw_validate_debug_level())
    fprintf(stderr, "validate %s: %s: %s (on %s)\n", mrw_validate_report_level_get_name(report->level),
            g_quark_to_string(issue_id), message, report->reporter_name.c_str());
  mrw_validate_reporter_keep_report(reporter, report);
  if (MrwValidateRunner *runner = iface->get_runner ? iface->get_runner(reporter) : nullptr)
    mrw_validate_runner_add_report(runner, report);
  // Drops the creator's reference; from here the report lives through the references taken by the
  // reporter and the runner.
  mrw_validate_report_unref(report);
}

// Only one reporter receives GLib logs at a time, and the latest call wins. It is held weakly, so
// this does not prolong its life.
void mrw_validate_reporter_set_handle_g_logs(MrwValidateReporter *reporter) {
  g_return_if_fail(MRW_VALIDATE_IS_REPORTER(reporter));
  g_mutex_lock(&glog_lock);
  // The former reporter's weak pointer has to go first. Otherwise its later destruction would set
  // the variable to NULL although it already points to the new reporter.
  if (glog_reporter != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(glog_reporter), reinterpret_cast<gpointer *>(&glog_reporter));
  glog_reporter = reporter;
  g_object_add_weak_pointer(G_OBJECT(reporter), reinterpret_cast<gpointer *>(&glog_reporter));
  g_mutex_unlock(&glog_lock);
  // Installed once only. A second installation would save on_glog as the previous handler, and
  // stopping would then restore on_glog itself.
  if (!handling_glogs) {
    handling_glogs = true;
    previous_handler = g_log_set_default_handler(on_glog, nullptr);
  }
}

void mrw_validate_reporter_stop_handling_g_logs(void) {
  g_mutex_lock(&glog_lock);
  if (glog_reporter != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(glog_reporter), reinterpret_cast<gpointer *>(&glog_reporter));
  glog_reporter = nullptr;
  g_mutex_unlock(&glog_lock);
  if (handling_glogs) {
    // A NULL previous handler is replaced by GLib's own default, so there is a valid handler to
    // install.
    g_log_set_default_handler(previous_handler ? previous_handler : g_log_default_handler, nullptr);
    handling_glogs = false;
  }
}

// Also creates the list if the reporter has none yet, which the scenario constructor relies on.
// The old list is detached under the lock and released outside it, so no report is destroyed while
// the lock is held.
void mrw_validate_reporter_purge_reports(MrwValidateReporter *reporter) {
  Kept *kept = kept_of(reporter);
  g_mutex_lock(&kept->lock);
  GList *old = kept->reports;
  kept->reports = nullptr;
  g_mutex_unlock(&kept->lock);
  g_list_free_full(old, reinterpret_cast<GDestroyNotify>(mrw_validate_report_unref));
}

// Borrowed, not copied: the caller must not free the list or its reports, and a purge makes the
// pointer stale.
GList *mrw_validate_reporter_get_reports(MrwValidateReporter *reporter) { return kept_of(reporter)->reports; }
