/* Reading bundle files that may be damaged or hostile. GIO's reader trusts the bytes it is
 * given (a cycle, an item out of range or a value of another type makes it loop, crash or
 * misbehave), so the whole structure is checked before GIO looks anything up; then the walk
 * over the directories of a checked bundle, which also refuses any path it would visit twice. */
#pragma once

#include <gio/gio.h>

#include <functional>

/* The bundle in bytes opened through GIO, once its header, table, buckets, keys, parent
 * chains, child lists and values have been checked; NULL with error (G_IO_ERROR_INVALID_DATA)
 * saying what is out of place otherwise. */
GResource* bundle_open_checked(GBytes* bytes, GError** error);

/* For a resource about to be read whole: a compressed one must inflate to exactly its
 * recorded size, so that GIO's reader never sizes a buffer by a forged number. */
gboolean bundle_check_resource_data(GResource* resource, const char* path, GError** error);

using BundleVisit = std::function<void(const char* path, gsize size, guint32 flags)>;
using BundleEnumerateFailed = std::function<void(const GError* error)>;

/* Depth first from "/", children in GIO's order: visit gets every resource whose path and
 * prefix agree over the shorter of the two (no prefix keeps everything); an enumeration error
 * goes to enumerate_failed and ends that level. Fails (G_IO_ERROR_INVALID_DATA) on a child
 * that does not lengthen its directory's path or a path seen before. */
gboolean bundle_walk(GResource* resource, const char* prefix, const BundleVisit& visit,
                     const BundleEnumerateFailed& enumerate_failed, GError** error);
