/* Library set-up and tear-down, printing, aborting, skipped tests, fault signals and globals. */
#include "private.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

bool initialized = false;
gint debug_level = 0;
bool skipped = false;
MrwStructure *globals = nullptr;

// Does not return, so the process stays at the fault, with its stack in place, until a debugger or
// another signal takes over.
void on_fault(int sig) {
  // Only async-signal-safe calls here.
  char text[160];
  int n = snprintf(text, sizeof text, "Caught signal %d (%s), process %d is waiting for a debugger\n", sig,
                   strsignal(sig), (int)getpid());
  // snprintf returns the length the full text would have had, which can exceed the buffer, so the
  // write is capped at the 159 characters that fit before the NUL.
  if (n > 0)
    (void)!write(STDERR_FILENO, text, (size_t)MIN(n, (int)sizeof text - 1));
  // pause() returns after a handled signal, hence the loop.
  for (;;)
    pause();
}

} // namespace

G_DEFINE_QUARK(mrw - validate - error - quark, mrw_validate_error)

void mrw_validate_init_debug(void) {
  const gchar *env = g_getenv("MRW_DEBUG");
  if (env == nullptr)
    return;
  // Items "category:level" separated by ','; only ours matters here.
  g_auto(GStrv) items = g_strsplit(env, ",", -1);
  // Items are applied in order, so the last one that matches decides.
  for (gchar **item = items; *item; ++item) {
    // The last colon splits the item, so the level is what follows it. An item without a colon is
    // ignored.
    const gchar *colon = strrchr(*item, ':');
    if (colon == nullptr)
      continue;
    g_autofree gchar *category = g_strndup(*item, (gsize)(colon - *item));
    // The category is the pattern, so "*:2" and "val*:2" match as well as "validate:2".
    if (!g_pattern_match_simple(g_strstrip(category), "validate"))
      continue;
    gchar *end = nullptr;
    gint64 level = g_ascii_strtoll(colon + 1, &end, 10);
    // "validate:" has no digits and leaves the level alone, as does a negative number; a large one
    // is cut to MRW_LEVEL_LOG.
    if (end != colon + 1 && level >= 0)
      debug_level = (gint)MIN(level, (gint64)MRW_LEVEL_LOG);
  }
}

gint mrw_validate_debug_level(void) { return debug_level; }

void mrw_validate_init(void) {
  if (initialized)
    return;
  // Set before registering, so that a registration that comes back through ensure_init returns at
  // once instead of recursing.
  initialized = true;
  mrw_validate_register_builtin_issues();
  mrw_validate_register_builtin_action_types();
}

void mrw_validate_ensure_init(void) { mrw_validate_init(); }

gboolean mrw_validate_is_initialized(void) { return initialized; }

// Undoes init and drops the loaded test file. Clearing the flag lets a later init register the
// builtins again.
void mrw_validate_deinit(void) {
  if (!initialized)
    return;
  mrw_validate_reporter_stop_handling_g_logs();
  mrw_validate_test_file_clear();
  mrw_validate_clear_action_types();
  mrw_validate_clear_issues();
  initialized = false;
}

// Prints to stdout, with a prefix that says who speaks when source is an action, a scenario or an
// action type. For null or another object the text goes out bare.
void mrw_validate_printf(gpointer source, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_autofree gchar *prefix = nullptr;
  if (source != nullptr && MRW_VALIDATE_IS_ACTION(source)) {
    prefix = g_strdup_printf("(%s) ", mrw_validate_action_get_type_name(MRW_VALIDATE_ACTION(source)));
  } else if (source != nullptr && MRW_VALIDATE_IS_SCENARIO(source)) {
    prefix = mrw_validate_scenario_print_prefix(MRW_VALIDATE_SCENARIO(source));
  } else if (source != nullptr && MRW_VALIDATE_IS_ACTION_TYPE(source)) {
    prefix = g_strdup_printf("(action type %s) ", mrw_validate_action_type_get_name(MRW_VALIDATE_ACTION_TYPE(source)));
  }
  fputs(prefix ? prefix : "", stdout);
  // The finished text is not used as a format again, so a '%' in it prints as it is.
  fputs(text, stdout);
  fflush(stdout);
}

// Ends the process with status 1; callers rely on it not returning. stdout is flushed first so
// that earlier output comes before the message.
void mrw_validate_abort(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  fflush(stdout);
  fprintf(stderr, "%s\n", text);
  exit(1);
}

gboolean mrw_validate_fail_on_missing_plugin(void) {
  const gchar *env = g_getenv("MRW_VALIDATE");
  if (env == nullptr)
    return FALSE;
  g_auto(GStrv) flags = g_strsplit(env, ",", -1);
  // Items must match whole, apart from spaces around them.
  for (gchar **f = flags; *f; ++f)
    if (!strcmp(g_strstrip(*f), "fail-on-missing-plugin"))
      return TRUE;
  return FALSE;
}

// Records the skip and prints it but does not stop the run; the caller has to do that.
void mrw_validate_skip_test(const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  g_autofree gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  skipped = true;
  mrw_validate_printf(nullptr, "=== Test skipped: %s ===\n", text);
}

gboolean mrw_validate_test_is_skipped(void) { return skipped; }

void mrw_validate_spin_on_fault_signals(void) {
  // Waiting is only useful with someone to attach a debugger; unattended runs must still end.
  if (!isatty(STDERR_FILENO))
    return;
  struct sigaction action = {};
  action.sa_handler = on_fault;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
    sigaction(sig, &action, nullptr);
}

// Keeps a copy, so the caller still owns structure. Null leaves no globals. Pointers from
// get_globals end with this call.
void mrw_validate_set_globals(const MrwStructure *structure) {
  g_clear_pointer(&globals, mrw_structure_free);
  if (structure != nullptr)
    globals = mrw_structure_copy(structure);
}

const MrwStructure *mrw_validate_get_globals(void) { return globals; }
