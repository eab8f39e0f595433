// Flag assembly for --cflags/--libs and the version comparison every version check uses.
#include "flags.h"

#include "messages.h"

#include <glib.h>
#include <string.h>

#include <algorithm>
#include <unordered_set>

namespace {

// Compares two runs of the same kind; numeric runs ignore leading zeros.
int compare_runs(const char *a, size_t a_len, const char *b, size_t b_len, bool numeric)
{
  if (numeric) {
    // With the zeros gone a longer run of digits is the larger number, and runs of equal length
    // order as their bytes do, so no conversion is needed and long runs cannot overflow. "010"
    // against "9" becomes "10" against "9" and gives 1; "0" against "00" leaves two empty runs and
    // gives 0.
    while (a_len > 0 && *a == '0') {
      a++;
      a_len--;
    }
    while (b_len > 0 && *b == '0') {
      b++;
      b_len--;
    }
    if (a_len != b_len)
      return a_len > b_len ? 1 : -1;
  }
  const int c = memcmp(a, b, std::min(a_len, b_len));
  if (c != 0)
    return c < 0 ? -1 : 1;
  // Only letter runs can still differ in length here; the one that extends the other is greater,
  // so "b" sorts before "beta".
  if (a_len != b_len)
    return a_len < b_len ? -1 : 1;
  return 0;
}

void debug_package_list(const char *title, const std::vector<PackageRecord *> &pkgs)
{
  if (!messages_debug_enabled())
    return;
  debug_spew(" %s:", title);
  for (const PackageRecord *pkg : pkgs)
    debug_spew(" %s", pkg->key.c_str());
  debug_spew("\n");
}

// The mask must not mix the two kinds, as a single LIBS bit makes every package give its libs list
// and no cflags; flags_for_packages asks for them apart.
std::vector<FlagEntry> gather(const std::vector<PackageRecord *> &top, unsigned mask,
                              bool in_path_order, bool include_private)
{
  std::vector<PackageRecord *> pkgs = walk_requirements(top, include_private);
  debug_package_list("post-recurse", pkgs);
  if (in_path_order) {
    debug_package_list("original", pkgs);
    // The sort has to be stable so that packages with the same path_position keep the order of the
    // requirement walk.
    std::stable_sort(pkgs.begin(), pkgs.end(), [](const PackageRecord *a, const PackageRecord *b) {
      return a->path_position < b->path_position;
    });
    debug_package_list("  sorted", pkgs);
  }
  std::vector<FlagEntry> flags;
  for (const PackageRecord *pkg : pkgs) {
    const auto &source = (mask & LIBS_ANY) ? pkg->libs : pkg->cflags;
    for (const FlagEntry &flag : source)
      if (flag.type & mask)
        flags.push_back(flag);
  }
  return flags;
}

std::string join_flags(const std::vector<FlagEntry> &flags, const FlagSettings &settings)
{
  std::string out;
  for (const FlagEntry &flag : flags) {
    // Only include and library directories take the sysroot. The size test covers the read of
    // arg[1] and the append from position 2 below.
    const bool with_sysroot =
        settings.sysroot && (flag.type == CFLAGS_I || flag.type == LIBS_L) && flag.arg.size() >= 2;
    if (!with_sysroot) {
      out += flag.arg;
    } else if (flag.type == CFLAGS_I && flag.arg.compare(0, 2, "-I") != 0) {
      // An include flag in another form keeps its option word: with sysroot /sys, "-isystem
      // /usr/include" becomes "-isystem /sys/usr/include".
      const size_t space = flag.arg.find(' ');
      if (space == std::string::npos) {
        out += flag.arg;
      } else {
        out.append(flag.arg, 0, space + 1);
        out += *settings.sysroot;
        out.append(flag.arg, space + 1);
      }
    } else if (flag.type == LIBS_L && settings.msvc_syntax) {
      static const char libpath[] = "/libpath:";
      out += libpath;
      out += *settings.sysroot;
      out.append(flag.arg, strlen(libpath));
    } else {
      out += '-';
      out += flag.arg[1];
      out += *settings.sysroot;
      out.append(flag.arg, 2);
    }
    out += ' ';
  }
  return out;
}

std::string merged_flags(const std::vector<PackageRecord *> &pkgs, unsigned mask,
                         bool in_path_order, bool include_private, const FlagSettings &settings)
{
  std::vector<FlagEntry> flags = gather(pkgs, mask, in_path_order, include_private);
  std::vector<FlagEntry> unique;
  unique.reserve(flags.size());
  for (FlagEntry &flag : flags) {
    // Only neighbours are merged, so -la -la -lb -la becomes -la -lb -la. The later -la stays
    // because a linker may need a library again after another one that uses it.
    if (!unique.empty() && unique.back() == flag) {
      debug_spew(" removing duplicate \"%s\"\n", flag.arg.c_str());
      continue;
    }
    unique.push_back(std::move(flag));
  }
  return join_flags(unique, settings);
}

} // namespace

// Walks both versions one run of digits or letters at a time and lets the first unequal pair
// decide. "1.10" against "1.9" matches on 1, then compares 10 with 9 and gives 1.
int version_compare(const char *a, const char *b)
{
  if (strcmp(a, b) == 0)
    return 0;
  if (*a == '\0')
    return -1;
  if (*b == '\0')
    return 1;
  for (;;) {
    while (*a && !g_ascii_isalnum(*a))
      a++;
    while (*b && !g_ascii_isalnum(*b))
      b++;
    if (*a == '\0')
      return *b ? -1 : 0;
    if (*b == '\0')
      return 1;
    const bool numeric = g_ascii_isdigit(*a);
    const char *a_end = a;
    const char *b_end = b;
    if (numeric) {
      while (g_ascii_isdigit(*a_end))
        a_end++;
      while (g_ascii_isdigit(*b_end))
        b_end++;
    } else {
      while (g_ascii_isalpha(*a_end))
        a_end++;
      while (g_ascii_isalpha(*b_end))
        b_end++;
    }
    // The run in b is of the other kind. Digits rank above letters, so "1.1" is newer than "1.a"
    // whichever side it stands on.
    if (b_end == b)
      return numeric ? 1 : -1;
    const int c = compare_runs(a, a_end - a, b, b_end - b, numeric);
    if (c != 0)
      return c;
    a = a_end;
    b = b_end;
    // Tested before separators are skipped again, so "1.0" is lower than "1.0." as well as
    // "1.0.1".
    if (*a == '\0')
      return *b ? -1 : 0;
    if (*b == '\0')
      return 1;
  }
}

bool version_test(ComparisonType comparison, const char *a, const char *b)
{
  const int c = version_compare(a, b);
  switch (comparison) {
  case LESS_THAN:
    return c < 0;
  case GREATER_THAN:
    return c > 0;
  case LESS_THAN_EQUAL:
    return c <= 0;
  case GREATER_THAN_EQUAL:
    return c >= 0;
  case EQUAL:
    return c == 0;
  case NOT_EQUAL:
    return c != 0;
  case ALWAYS_MATCH:
    return true;
  }
  return true;
}

std::vector<PackageRecord *> walk_requirements(const std::vector<PackageRecord *> &top,
                                               bool include_private)
{
  struct Step {
    PackageRecord *pkg;
    size_t remaining; // requirements still to walk, taken from the last
  };
  std::unordered_set<const PackageRecord *> visited;
  std::vector<PackageRecord *> post_order;
  std::vector<Step> stack;
  auto requirements = [include_private](const PackageRecord *pkg) -> const auto &
  {
    return include_private ? pkg->requires_private : pkg->requires_;
  };
  auto enter = [&](PackageRecord *pkg) {
    // Marking on entry, not on completion, is what ends cycles: a package still on the stack is
    // skipped when one of its requirements names it.
    if (!visited.insert(pkg).second) {
      debug_spew("Package %s already in requires chain, skipping\n", pkg->key.c_str());
      return;
    }
    stack.push_back({pkg, requirements(pkg).size()});
  };
  // Top packages and requirements are both taken from the last, which the final reversal turns
  // round. For top A, B with A requiring C, D and B requiring C, the post order is C B D A and the
  // result A D B C.
  for (auto it = top.rbegin(); it != top.rend(); ++it) {
    enter(*it);
    while (!stack.empty()) {
      Step &step = stack.back();
      if (step.remaining > 0) {
        // The count goes down before enter runs, because its push_back may move the stack's
        // storage and leave step dangling; step must not be used after that call.
        PackageRecord *next = requirements(step.pkg)[--step.remaining];
        enter(next);
      } else {
        post_order.push_back(step.pkg);
        stack.pop_back();
      }
    }
  }
  // Each package was put at the front after its requirements; that is post order reversed.
  std::reverse(post_order.begin(), post_order.end());
  return post_order;
}

std::string flags_for_packages(const std::vector<PackageRecord *> &pkgs, unsigned types,
                               const FlagSettings &settings)
{
  // Compiler flags below always take in private requirements; linker flags do so only when this is
  // set.
  const bool libs_private = !settings.ignore_private_libs;
  std::string out;
  if (types & CFLAGS_OTHER) {
    std::string part = merged_flags(pkgs, CFLAGS_OTHER, false, true, settings);
    debug_spew("adding CFLAGS_OTHER string \"%s\"\n", part.c_str());
    out += part;
  }
  if (types & CFLAGS_I) {
    std::string part = merged_flags(pkgs, CFLAGS_I, true, true, settings);
    debug_spew("adding CFLAGS_I string \"%s\"\n", part.c_str());
    out += part;
  }
  if (types & LIBS_L) {
    std::string part = merged_flags(pkgs, LIBS_L, true, libs_private, settings);
    debug_spew("adding LIBS_L string \"%s\"\n", part.c_str());
    out += part;
  }
  // One call for both kinds keeps -l flags and other linker flags in their order relative to each
  // other, which two calls would lose.
  if (types & (LIBS_OTHER | LIBS_l)) {
    std::string part =
        merged_flags(pkgs, types & (LIBS_OTHER | LIBS_l), false, libs_private, settings);
    debug_spew("adding LIBS_OTHER | LIBS_l string \"%s\"\n", part.c_str());
    out += part;
  }
  // join_flags ends each flag with a space, which also parts the sections; only the last space is
  // left over.
  if (!out.empty() && out.back() == ' ')
    out.pop_back();
  debug_spew("returning flags string \"%s\"\n", out.c_str());
  return out;
}
