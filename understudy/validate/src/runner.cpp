/* The runner: collects every report of a run, calls the hooks, and gives the verdict. */
#include "private.h"

#include <vector>

// The hooks are behind a pointer because GObject allocates instances as zeroed memory and runs no
// C++ constructors. The lock guards both the list and the hooks; each listed report holds a
// reference.
struct _MrwValidateRunner {
  GObject parent_instance;
  GMutex lock;
  GList *reports; // newest first
  std::vector<std::pair<MrwValidateBinAddPostHook, gpointer>> *bin_add_hooks;
};

G_DEFINE_TYPE(MrwValidateRunner, mrw_validate_runner, G_TYPE_OBJECT)

static guint report_added_signal = 0;

static void mrw_validate_runner_finalize(GObject *obj) {
  MrwValidateRunner *runner = MRW_VALIDATE_RUNNER(obj);
  g_list_free_full(runner->reports, reinterpret_cast<GDestroyNotify>(mrw_validate_report_unref));
  delete runner->bin_add_hooks;
  g_mutex_clear(&runner->lock);
  G_OBJECT_CLASS(mrw_validate_runner_parent_class)->finalize(obj);
}

static void mrw_validate_runner_class_init(MrwValidateRunnerClass *klass) {
  G_OBJECT_CLASS(klass)->finalize = mrw_validate_runner_finalize;
  // The argument is a boxed report, so the signal machinery can copy and release it through the
  // report's ref and unref functions.
  report_added_signal = g_signal_new("report-added", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr, nullptr,
                                     nullptr, G_TYPE_NONE, 1, MRW_VALIDATE_TYPE_REPORT);
}

static void mrw_validate_runner_init(MrwValidateRunner *runner) {
  g_mutex_init(&runner->lock);
  runner->bin_add_hooks = new std::vector<std::pair<MrwValidateBinAddPostHook, gpointer>>;
}

MrwValidateRunner *mrw_validate_runner_new(void) {
  mrw_validate_ensure_init();
  return MRW_VALIDATE_RUNNER(g_object_new(MRW_VALIDATE_TYPE_RUNNER, nullptr));
}

// Takes its own reference; the caller keeps the one it has.
void mrw_validate_runner_add_report(MrwValidateRunner *runner, MrwValidateReport *report) {
  g_mutex_lock(&runner->lock);
  runner->reports = g_list_prepend(runner->reports, mrw_validate_report_ref(report));
  g_mutex_unlock(&runner->lock);
  // Emitted after unlocking so that a handler may call back into the runner, for example to count
  // the reports, without deadlocking. The new report is already in the list by then.
  g_signal_emit(runner, report_added_signal, 0, report);
}

// Returns a new list, oldest first, with a reference on each report; the caller frees both.
// Reports added as A, B, C are stored as C, B, A, and reversing the copy restores A, B, C.
GList *mrw_validate_runner_get_reports(MrwValidateRunner *runner) {
  g_mutex_lock(&runner->lock);
  GList *copy = g_list_reverse(g_list_copy_deep(
      runner->reports,
      [](gconstpointer r, gpointer) -> gpointer {
        return mrw_validate_report_ref(static_cast<MrwValidateReport *>(const_cast<gpointer>(r)));
      },
      nullptr));
  g_mutex_unlock(&runner->lock);
  return copy;
}

guint mrw_validate_runner_get_reports_count(MrwValidateRunner *runner) {
  g_mutex_lock(&runner->lock);
  guint n = g_list_length(runner->reports);
  g_mutex_unlock(&runner->lock);
  return n;
}

// Gives the process exit code: 18 if at least one report is critical, otherwise 0. Two warnings
// and no critical still give 0. An invalid runner gives 1. The reports stay in the runner, so
// calling this again counts them again.
int mrw_validate_runner_exit(MrwValidateRunner *runner, gboolean print_result) {
  g_return_val_if_fail(MRW_VALIDATE_IS_RUNNER(runner), 1);
  GList *reports = mrw_validate_runner_get_reports(runner);
  guint counts[4] = {0, 0, 0, 0};
  // Levels index the array directly; the clamp puts anything above 3 into the last slot, keeping
  // the index within the four counters.
  for (GList *l = reports; l; l = l->next)
    counts[MIN((guint)mrw_validate_report_get_level(static_cast<MrwValidateReport *>(l->data)), 3u)]++;
  if (print_result) {
    if (reports == nullptr) {
      mrw_validate_printf(nullptr, "\nNo issues found.\n");
    } else {
      mrw_validate_printf(nullptr, "\nIssues found:\n");
      for (GList *l = reports; l; l = l->next) {
        auto *r = static_cast<MrwValidateReport *>(l->data);
        // The type may have gone from the registry since the report was made, hence the fallback
        // text for a NULL issue.
        MrwValidateIssue *issue = mrw_validate_issue_from_id(mrw_validate_report_get_issue_id(r));
        mrw_validate_printf(nullptr, "  %s: %s (%s)\n      Detected on <%s>\n      Details: %s\n",
                            mrw_validate_report_level_get_name(mrw_validate_report_get_level(r)),
                            issue ? mrw_validate_issue_get_summary(issue) : "Unknown issue",
                            g_quark_to_string(mrw_validate_report_get_issue_id(r)),
                            mrw_validate_report_get_reporter_name(r), mrw_validate_report_get_message(r));
      }
      mrw_validate_printf(nullptr, "\n%u critical, %u warning, %u issue\n", counts[0], counts[1], counts[2]);
    }
  }
  g_list_free_full(reports, reinterpret_cast<GDestroyNotify>(mrw_validate_report_unref));
  return counts[MRW_VALIDATE_REPORT_LEVEL_CRITICAL] > 0 ? 18 : 0;
}

gboolean mrw_validate_runner_register_hook(MrwValidateRunner *runner, const gchar *hook_name, GCallback func,
                                           gpointer user_data) {
  g_return_val_if_fail(MRW_VALIDATE_IS_RUNNER(runner) && func != nullptr, FALSE);
  // This is the only hook name known; others return FALSE and nothing is stored.
  if (g_strcmp0(hook_name, "bin-add-post") != 0)
    return FALSE;
  g_mutex_lock(&runner->lock);
  runner->bin_add_hooks->emplace_back(reinterpret_cast<MrwValidateBinAddPostHook>(func), user_data);
  g_mutex_unlock(&runner->lock);
  return TRUE;
}

void mrw_validate_runner_call_bin_add_post(MrwValidateRunner *runner, MrwBin *bin, MrwElement *element) {
  g_mutex_lock(&runner->lock);
  // Calling from a copy lets a hook register another hook without deadlock or a changing vector.
  // The added one is first called for the next element.
  auto hooks = *runner->bin_add_hooks;
  g_mutex_unlock(&runner->lock);
  for (auto &[hook, data] : hooks)
    hook(runner, mrw_util_get_timestamp(), bin, element, TRUE, data);
}
