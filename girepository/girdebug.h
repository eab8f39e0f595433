/* Debug tracing shared by the parser and the writer: formatted only when debug messages are
 * shown, so that a normal run does not pay for the trace. */
#pragma once

#include <glib.h>

extern gboolean _g_ir_debug_enabled;

#define GIR_DEBUG(...)                                                                             \
  G_STMT_START                                                                                     \
  {                                                                                                \
    if (_g_ir_debug_enabled)                                                                       \
      g_debug (__VA_ARGS__);                                                                       \
  }                                                                                                \
  G_STMT_END
