// Package description files: the record one file becomes, and the reader that builds it.
#pragma once

#include <glib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum FlagType : unsigned {
  LIBS_l = 1,
  LIBS_L = 2,
  LIBS_OTHER = 4,
  CFLAGS_I = 8,
  CFLAGS_OTHER = 16,
  LIBS_ANY = LIBS_l | LIBS_L | LIBS_OTHER,
  CFLAGS_ANY = CFLAGS_I | CFLAGS_OTHER,
};

struct FlagEntry {
  unsigned type;
  std::string arg;
  bool operator==(const FlagEntry &other) const = default;
};

enum ComparisonType {
  LESS_THAN,
  GREATER_THAN,
  LESS_THAN_EQUAL,
  GREATER_THAN_EQUAL,
  EQUAL,
  NOT_EQUAL,
  ALWAYS_MATCH,
};

const char *comparison_to_str(ComparisonType comparison);

struct PackageRecord;

struct Requirement {
  std::string name;
  ComparisonType comparison = ALWAYS_MATCH;
  std::optional<std::string> version;
  const PackageRecord *owner = nullptr;
};

// Variable tables are ordered byte-wise, which is the order --print-variables wants.
using VariableTable = std::map<std::string, std::string>;

struct PackageRecord {
  std::string key;
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  std::optional<std::string> url;
  std::string pcfiledir;
  std::vector<Requirement> requires_entries;
  std::vector<PackageRecord *> requires_;
  std::vector<Requirement> requires_private_entries;
  std::vector<PackageRecord *> requires_private;
  std::vector<FlagEntry> libs;
  std::vector<FlagEntry> cflags;
  VariableTable vars;
  std::map<std::string, Requirement> required_versions;
  std::vector<Requirement> conflicts;
  bool uninstalled = false;
  int path_position = 0;
  int libs_num = 0;
  int libs_private_num = 0;
  std::optional<std::string> orig_prefix;
};

struct ReaderSettings {
  bool strict = true;
  bool msvc_syntax = false;
  bool define_prefix = false;
  std::string prefix_variable = "prefix";
  bool ignore_requires = false;
  bool ignore_private_libs = false;
  bool ignore_requires_private = false;
};

// Globals first come from the environment override, then the global table, then the file.
std::optional<std::string> lookup_variable(const VariableTable &globals, const PackageRecord *pkg,
                                           const std::string &name);

std::string trim_string(const std::string &text);
std::string shell_escape(const std::string &text);

// Cuts one logical line out of text starting at *pos; false at the end of the text.
bool read_logical_line(const std::string &text, size_t *pos, std::string *line);

// Requirements in text order. False (with error set) only on a strict-mode failure.
bool parse_module_list(const ReaderSettings &settings, const PackageRecord *owner,
                       const std::string &text, const char *path, std::vector<Requirement> *out,
                       GError **error);

// A record, or nullptr: with error set on a strict-mode failure, without when the file could
// not be opened (already told through verbose_error).
std::unique_ptr<PackageRecord> load_package_file(const ReaderSettings &settings,
                                                 const VariableTable &globals,
                                                 const std::string &key, const std::string &path,
                                                 GError **error);
