/* Runtime calls that libgirepository exports without declaring them in its public headers. */
#pragma once

#include <girepository.h>

G_BEGIN_DECLS
void g_typelib_check_sanity (void);
gboolean g_typelib_validate (GITypelib *typelib, GError **error);
G_END_DECLS
