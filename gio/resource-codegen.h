/* The texts resbundle-compile generates besides the bundle: C source embedding it, the C
 * header declaring its accessors, and make-style dependency lists. */
#pragma once

#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

// Decides only how the bundle's bytes are spelled in C source.
enum class CompilerKind { kGcc, kClang, kMsvc, kOther };

// The kind named by a compiler command: its base name cut at the last ".", compared exactly.
CompilerKind compiler_kind_from_command(const char* command);
// --compiler when given, else CC when set and not empty, else the platform's gcc.
CompilerKind compiler_kind_for_target(const char* option);

// The C name prefix derived from a description file name; may be empty.
std::string c_identifier_from_filename(const char* filename);

struct CodegenOptions {
    std::string identifier;
    bool internal = false;
    bool manual_register = false;
    bool external_data = false;
    CompilerKind compiler = CompilerKind::kGcc;
};

std::string header_text(const CodegenOptions& options);
std::string source_text(const CodegenOptions& options, const guint8* bundle, gsize size);
// The same text written to stream as it is made; false when a write fails.
bool write_source(const CodegenOptions& options, const guint8* bundle, gsize size, FILE* stream);

// A name escaped for a make rule.
std::string make_escape(const std::string& name);
std::string dependency_text(const std::string& target, const std::string& description,
                            const std::vector<std::string>& files, bool phony_targets);
