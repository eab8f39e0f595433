/* GIR XML reader: two passes over a file and its includes, producing GIrModule trees. */
#pragma once

#include "girmodule.h"

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

struct GIrParser
{
  std::vector<std::string> includes;
  std::vector<std::string> gi_gir_path;
  std::vector<std::unique_ptr<GIrModule>> modules; /* every module parsed, owned here */
  std::vector<GIrModule *> parsed_modules;         /* those an include may reuse, newest first */
  std::vector<std::string> in_progress; /* namespaces being parsed, to refuse include cycles */
};

GIrParser *_g_ir_parser_new (void);
void _g_ir_parser_free (GIrParser *parser);
void _g_ir_parser_set_includes (GIrParser *parser, const char *const *includes);
GIrModule *_g_ir_parser_parse_string (GIrParser *parser, const char *namespace_,
                                      const char *filename, const char *buffer, gssize length,
                                      GError **error);
GIrModule *_g_ir_parser_parse_file (GIrParser *parser, const char *filename, GError **error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (GIrParser, _g_ir_parser_free)
