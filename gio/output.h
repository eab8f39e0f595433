/* Checked writes for the tools' outputs: a short write or a failed flush is a failure, never
 * reported as success. */
#pragma once

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

// Writes size bytes to stream and flushes it; on failure errno tells why.
inline gboolean write_all(FILE* stream, const void* data, gsize size) {
    if (size && fwrite(data, 1, size, stream) != size) return FALSE;
    return fflush(stream) == 0;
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
