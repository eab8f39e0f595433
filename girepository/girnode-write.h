/* What the files of the typelib writer share. */
#pragma once

#include "girnode.h"

#include <string>

guint32 _g_ir_write_opt_string (const std::string &s, GIrTypelibBuild *build, guint32 *offset2);
/* The directory index of an entry; a name of another namespace becomes a cross-reference. */
guint16 _g_ir_find_entry (GIrTypelibBuild *build, const char *name);

/* Blob writers of the kinds with member tables (girnode-write-aggregates.cpp). */
void _g_ir_write_struct_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset,
                              guint32 *offset2);
void _g_ir_write_boxed_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset,
                             guint32 *offset2);
void _g_ir_write_union_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset,
                             guint32 *offset2);
void _g_ir_write_enum_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset,
                            guint32 *offset2);
void _g_ir_write_interface_blob (GIrNode *node, GIrTypelibBuild *build, guint32 *offset,
                                 guint32 *offset2);
