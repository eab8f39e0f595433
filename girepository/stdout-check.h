/* The check of standard output shared by both front ends: a write that failed is a failure. */
#pragma once

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

/* Registered with atexit, so that it runs however the program ends (GLib's option parser exits
 * by itself after --help, fatal messages exit from the log handler): standard output is flushed
 * and checked, and a write that failed makes the exit status 1. */
static inline void
check_stdout_at_exit (void)
{
  errno = 0;
  if (fflush (stdout) == 0 && !ferror (stdout))
    return;
  if (errno != 0)
    g_printerr ("Error writing to standard output: %s\n", g_strerror (errno));
  else
    g_printerr ("Error writing to standard output\n");
  _exit (1);
}
