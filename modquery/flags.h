// Version comparison, the requirement walk, and the flag line built from a package list.
#pragma once

#include "package_file.h"

#include <optional>
#include <string>
#include <vector>

int version_compare(const char *a, const char *b);
// Whether version a stands in the given relation to version b.
bool version_test(ComparisonType comparison, const char *a, const char *b);

// Every package reachable from top, once each, each before the packages it requires and the
// first of top first. Iterative, so requirement chains of any depth are safe.
std::vector<PackageRecord *> walk_requirements(const std::vector<PackageRecord *> &top,
                                               bool include_private);

struct FlagSettings {
  std::optional<std::string> sysroot;
  bool msvc_syntax = false;
  bool ignore_private_libs = true;
};

std::string flags_for_packages(const std::vector<PackageRecord *> &pkgs, unsigned types,
                               const FlagSettings &settings);
