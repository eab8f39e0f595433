// The two message printers of modquery and the switches that decide where, and whether, they print.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define MODQUERY_ERROR (modquery_error_quark())
GQuark modquery_error_quark(void);

// Every failure has already been told (or deliberately kept quiet) when the error is made; the
// error only carries the text up so that callers can stop with status 1.
typedef enum {
  MODQUERY_ERROR_PARSE,  // a package file or module list broke a rule under strict parsing
  MODQUERY_ERROR_FAILED, // lookup, verification or set-up failed
} ModqueryError;

void messages_set_debug(gboolean enabled);
gboolean messages_debug_enabled(void);
void messages_set_errors(gboolean enabled);
gboolean messages_errors_enabled(void);
void messages_set_to_stdout(gboolean enabled);

// Printed only with debug output on.
void debug_spew(const char *format, ...) G_GNUC_PRINTF(1, 2);
// Printed only with error printing on.
void verbose_error(const char *format, ...) G_GNUC_PRINTF(1, 2);
// Printed always, on the stream the other two use.
void always_error(const char *format, ...) G_GNUC_PRINTF(1, 2);

G_END_DECLS
