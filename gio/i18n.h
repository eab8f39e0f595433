/* Message catalogue of the resource tools: GLib's own, "glib20", from the system's locale
 * directory. */
#pragma once

#define GETTEXT_PACKAGE "glib20"
#include <glib/gi18n-lib.h>

#include <clocale>

#ifndef RESBUNDLE_LOCALEDIR
#define RESBUNDLE_LOCALEDIR "/usr/share/locale"
#endif

inline void resbundle_init_i18n() {
    setlocale(LC_ALL, "");
    bindtextdomain(GETTEXT_PACKAGE, RESBUNDLE_LOCALEDIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
}
