// Message printers: one program-wide setting each, as the command line decides them once.
#include "messages.h"

#include <stdio.h>

G_DEFINE_QUARK(modquery - error - quark, modquery_error)

static gboolean debug_enabled = FALSE;
static gboolean errors_enabled = FALSE;
static gboolean to_stdout = FALSE;

void messages_set_debug(gboolean enabled) { debug_enabled = enabled; }
gboolean messages_debug_enabled(void) { return debug_enabled; }
void messages_set_errors(gboolean enabled) { errors_enabled = enabled; }
gboolean messages_errors_enabled(void) { return errors_enabled; }
void messages_set_to_stdout(gboolean enabled) { to_stdout = enabled; }

static void print_message(const char *format, va_list args)
{
  // The stream is picked again at each call, so a later messages_set_to_stdout also moves messages
  // from callers that are already running.
  FILE *stream = to_stdout ? stdout : stderr;
  g_autofree char *text = g_strdup_vprintf(format, args);
  fputs(text, stream);
  // Flushing at once keeps a message in step with output from elsewhere, even when the stream is a
  // buffered pipe or file.
  fflush(stream);
}

void debug_spew(const char *format, ...)
{
  // Returning before va_start means a switched-off message is not formatted, although the caller
  // has already evaluated its arguments.
  if (!debug_enabled)
    return;
  va_list args;
  va_start(args, format);
  print_message(format, args);
  va_end(args);
}

void verbose_error(const char *format, ...)
{
  if (!errors_enabled)
    return;
  va_list args;
  va_start(args, format);
  print_message(format, args);
  va_end(args);
}

void always_error(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  print_message(format, args);
  va_end(args);
}
