// The package database: search directories, global variables, the table of loaded packages,
// lookup with the "-uninstalled" preference, requirement resolution and verification.
#pragma once

#include "package_file.h"

#include <glib.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#define MODQUERY_VERSION "0.29.2"

class PackageDatabase {
public:
  ReaderSettings reader;
  bool prefer_uninstalled = true;

  // Search directories and the start-up globals from the environment; default_path is the
  // search-path list the build chose. Fails (with a message) when there is no default path.
  bool setup(const char *default_path, GError **error);

  bool define_global(const std::string &name, const std::string &value, GError **error);
  const VariableTable &globals() const { return globals_; }
  const std::vector<std::string> &search_dirs() const { return search_dirs_; }

  bool init_package_table(bool list_all, GError **error);

  // nullptr without error: not found (told when reporting). nullptr with error: stop.
  PackageRecord *find_package(const std::string &name, GError **error)
  {
    return lookup_package(name, true, error);
  }
  PackageRecord *find_package_quiet(const std::string &name, GError **error)
  {
    return lookup_package(name, false, error);
  }

  std::optional<std::string> lookup(const PackageRecord *pkg, const std::string &name) const
  {
    return lookup_variable(globals_, pkg, name);
  }
  // Like lookup, with shell unquoting of quoted values.
  std::optional<std::string> query_variable(const PackageRecord *pkg,
                                            const std::string &name) const;

  void print_all_packages() const;

private:
  struct Frame;

  PackageRecord *lookup_package(const std::string &name, bool report, GError **error);
  bool start_lookup(const std::string &name, bool report, std::vector<Frame> *stack,
                    PackageRecord **found, GError **error);
  bool check_package(PackageRecord *pkg, GError **error);
  void remove_system_flags(PackageRecord *pkg);
  void add_self_package();
  void insert(std::unique_ptr<PackageRecord> pkg);

  std::string default_path_;
  std::vector<std::string> search_dirs_;
  VariableTable globals_;
  std::unordered_map<std::string, std::unique_ptr<PackageRecord>> table_;
  // Packages in the order they joined the table, which is the --list-all order.
  std::vector<PackageRecord *> order_;
  std::vector<std::unique_ptr<PackageRecord>> shadowed_;
  bool system_dirs_read_ = false;
  std::vector<std::string> system_include_dirs_;
  std::vector<std::string> system_library_dirs_;
};

// Splits a search-path list on the platform's separator, keeping empty entries.
std::vector<std::string> split_search_path(const char *list);
