/* Checked writes for the tools' outputs: a short write or a failed flush is a failure, never
 * reported as success. */
#pragma once

#include <glib.h>
#include <glib/gstdio.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "i18n.h"

// Writes size bytes to stream and flushes it; on failure errno tells why.
inline gboolean write_all(FILE* stream, const void* data, gsize size) {
    if (size && fwrite(data, 1, size, stream) != size) return FALSE;
    return fflush(stream) == 0;
}

// Registered with atexit, so that it runs however the program ends (GLib's option parser
// exits by itself after --help): standard output is flushed and checked, and a write that
// failed there, now or earlier, makes the exit status 1.
inline void check_stdout_at_exit() {
    errno = 0;
    if (fflush(stdout) == 0 && !ferror(stdout)) return;
    if (errno != 0)
        g_printerr(_("Error writing to standard output: %s\n"), g_strerror(errno));
    else
        g_printerr(_("Error writing to standard output\n"));
    _exit(1);
}

// After a failed write already reported: drops what standard output still holds and its
// error mark, so that the check at exit does not report it again.
inline void discard_stdout() {
    __fpurge(stdout);
    clearerr(stdout);
}

// Whether path may be written: absent, or a regular file. A device, FIFO, socket or
// directory is never written into or replaced; the message says so.
inline gboolean target_is_replaceable(const char* path) {
    GStatBuf st;
    if (g_stat(path, &st) != 0 || S_ISREG(st.st_mode)) return TRUE;
    g_printerr(_("Refusing to replace %s: it is not a regular file\n"), path);
    return FALSE;
}

// Writes a whole text file through the C library, its text made by produce(FILE*) -> bool.
// On failure the partial file is removed (only a regular file: a device such as /dev/full
// stays) and errno tells why.
template <typename Produce>
gboolean write_text_file(const char* path, Produce produce, gboolean* open_failed) {
    *open_failed = FALSE;
    FILE* file = fopen(path, "w");
    if (!file) {
        *open_failed = TRUE;
        return FALSE;
    }
    gboolean ok = produce(file);
    int saved = errno;
    if (fclose(file) != 0 && ok) {
        ok = FALSE;
        saved = errno;
    }
    if (!ok) {
        GStatBuf st;
        if (g_lstat(path, &st) == 0 && S_ISREG(st.st_mode)) g_unlink(path);
        errno = saved;
    }
    return ok;
}
