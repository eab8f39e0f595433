/* Single keys from the terminal, read on a thread of their own and handed to the main loop. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/* Called on the main loop with one key: a one-character text, or "\033[A" ... "\033[D" for the
 * arrow keys. */
typedef void (*MrwPlayKbFunc)(const gchar *key_input, gpointer user_data);

/* Installs the callback (the terminal then delivers keys without line editing or echo), or with
 * NULL stops the reader and gives the terminal its settings back. FALSE when standard input is
 * not a terminal or the reader cannot start. */
gboolean mrw_play_kb_set_key_handler(MrwPlayKbFunc kb_func, gpointer user_data);

G_END_DECLS
