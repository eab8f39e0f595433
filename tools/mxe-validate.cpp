/* The validation hooks of mxe-launch-1.0. Without validation the program sets the pipeline's
 * states itself and prints the position line. */
#include "mxe-launcher.h"

namespace {

// Destroy notify for the "pposition-id" data. An id of 0 stands for no source, and g_source_remove
// must not be called with it.
void remove_position_line(gpointer data) {
  guint id = GPOINTER_TO_UINT(data);
  if (id != 0)
    g_source_remove(id);
}

}  // namespace

gboolean mxe_validate_activate(MrwPipeline *pipeline, MXELauncher *launcher, MXELauncherParsedOptions *opts) {
  if (!opts->enable_validate) {
    opts->needs_set_state = TRUE;
    // The timer's id is tied to the pipeline, so the position line stops when this data is
    // replaced or the pipeline is finalised.
    g_object_set_data_full(G_OBJECT(pipeline), "pposition-id",
                           GUINT_TO_POINTER(mxe_launcher_start_position_line(launcher)), remove_position_line);
    return TRUE;
  }
  mxe_launcher_error("Validation is not available in this build\n");
  return FALSE;
}

gint mxe_validate_clean(MrwPipeline *pipeline) {
  // Clearing the data runs remove_position_line at once, so the timer is gone before the caller's
  // reference is dropped, even if others still hold the pipeline.
  g_object_set_data(G_OBJECT(pipeline), "pposition-id", nullptr);
  g_object_unref(pipeline);
  return 0;
}

void mxe_validate_handle_request_state_change(MrwMessage *, GApplication *) {}

void process_mxe_meta(const gchar *) {}

gint mxe_validate_print_action_types(const gchar **, gint) {
  mxe_launcher_error("Validation is not available in this build\n");
  return 1;
}

// Fails whatever the arguments are; g_set_error accepts a null error.
gboolean mxe_validate_setup_test_file(const gchar *, gboolean, GError **error) {
  g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "Validation is not available in this build");
  return FALSE;
}

void mxe_validate_deinit(void) {}
