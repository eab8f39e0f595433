// The requirement walk and flag assembly over hand-built package graphs.
#include "flags.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Owns the packages of one test. Requirements are raw pointers between them, so a cycle causes no
// ownership trouble, but a pointer returned by add is valid only while the Graph lives.
class Graph {
public:
  PackageRecord *add(const std::string &key, int position = 1)
  {
    auto pkg = std::make_unique<PackageRecord>();
    pkg->key = key;
    pkg->path_position = position;
    packages_.push_back(std::move(pkg));
    return packages_.back().get();
  }
  // A second call on the same package replaces both of its lists.
  static void requires_(PackageRecord *pkg, std::vector<PackageRecord *> pub,
                        std::vector<PackageRecord *> priv = {})
  {
    pkg->requires_ = pub;
    pkg->requires_private = priv;
    // The private list holds the private requirements first and then the public ones, so following
    // it alone reaches both: {p} and {b, c} become p, b, c.
    pkg->requires_private.insert(pkg->requires_private.end(), pub.begin(), pub.end());
  }

private:
  // Held through unique_ptr so that growth of the vector moves the owners and not the records, and
  // pointers already handed out stay valid.
  std::vector<std::unique_ptr<PackageRecord>> packages_;
};

std::string keys(const std::vector<PackageRecord *> &pkgs)
{
  std::string out;
  for (const PackageRecord *pkg : pkgs)
    out += (out.empty() ? "" : " ") + pkg->key;
  return out;
}

TEST(ModqueryWalk, EachPackageOnceBeforeWhatItRequires)
{
  Graph g;
  PackageRecord *a = g.add("a"), *b = g.add("b"), *c = g.add("c"), *d = g.add("d"), *p = g.add("p");
  Graph::requires_(a, {b, c}, {p});
  Graph::requires_(b, {d});
  Graph::requires_(c, {d});
  // Both b and c require d, yet it appears once and after both.
  EXPECT_EQ(keys(walk_requirements({a}, false)), "a b c d");
  EXPECT_EQ(keys(walk_requirements({a}, true)), "a p b c d");
  EXPECT_EQ(keys(walk_requirements({p, b}, false)), "p b d");
  // c was already reached through a, which the walk visits first (from the last).
  EXPECT_EQ(keys(walk_requirements({c, a}, false)), "a b c d");
  // A cycle ends where it meets a package already walked.
  Graph::requires_(d, {a});
  // From b the walk goes to d, then a; the b that a requires is skipped, which leaves c.
  EXPECT_EQ(keys(walk_requirements({b}, false)), "b d a c");
}

// One nested call per package would mean 200000 frames here, so the walk must keep its pending
// packages off the call stack.
TEST(ModqueryWalk, VeryDeepChainDoesNotRecurse)
{
  Graph g;
  const int depth = 200000;
  std::vector<PackageRecord *> chain;
  for (int i = 0; i < depth; i++)
    chain.push_back(g.add(std::string("p").append(std::to_string(i))));
  for (int i = 0; i + 1 < depth; i++)
    Graph::requires_(chain[i], {chain[i + 1]});
  const auto walked = walk_requirements({chain[0]}, true);
  ASSERT_EQ(walked.size(), static_cast<size_t>(depth));
  EXPECT_EQ(walked.front(), chain.front());
  EXPECT_EQ(walked.back(), chain.back());
}

TEST(ModqueryFlags, GroupsOrderDuplicatesAndSysroot)
{
  Graph g;
  // Positions differ from the walk order (app, dep, lib) on purpose: directories come out by
  // position, the other flags in walk order.
  PackageRecord *app = g.add("app", 2), *lib = g.add("lib", 1), *dep = g.add("dep", 3);
  Graph::requires_(app, {lib}, {dep});
  app->cflags = {{CFLAGS_OTHER, "-DAPP"}, {CFLAGS_I, "-I/inc/shared"}, {CFLAGS_I, "-I/inc/app"}};
  lib->cflags = {
      {CFLAGS_I, "-isystem /inc/sys"}, {CFLAGS_I, "-I/inc/lib"}, {CFLAGS_I, "-I/inc/shared"}};
  dep->cflags = {{CFLAGS_OTHER, "-DDEP"}};
  app->libs = {{LIBS_L, "-L/lib/app"}, {LIBS_l, "-lapp"}, {LIBS_OTHER, "-pthread"}};
  lib->libs = {{LIBS_L, "-L/lib/lib"}, {LIBS_l, "-llib"}, {LIBS_OTHER, "-pthread"}};
  dep->libs = {{LIBS_l, "-ldep"}};

  FlagSettings settings;
  // Include directories in path order (lib before app), so the shared one becomes adjacent.
  EXPECT_EQ(flags_for_packages({app}, CFLAGS_ANY, settings),
            "-DAPP -DDEP -isystem /inc/sys -I/inc/lib -I/inc/shared -I/inc/app");
  // Private libraries are ignored by default, so dep adds nothing here although its -DDEP appeared
  // above. The second -pthread stays because -llib stands between the two.
  EXPECT_EQ(flags_for_packages({app}, LIBS_ANY, settings),
            "-L/lib/lib -L/lib/app -lapp -pthread -llib -pthread");
  EXPECT_EQ(flags_for_packages({app}, LIBS_l, settings), "-lapp -llib");
  settings.ignore_private_libs = false;
  EXPECT_EQ(flags_for_packages({app}, LIBS_l, settings), "-lapp -ldep -llib");

  // The sysroot goes between the option prefix and the path: "-L/lib/app" becomes "-L/sr/lib/app".
  settings.sysroot = "/sr";
  EXPECT_EQ(flags_for_packages({app}, CFLAGS_I | LIBS_L, settings),
            "-isystem /sr/inc/sys -I/sr/inc/lib -I/sr/inc/shared -I/sr/inc/app "
            "-L/sr/lib/lib -L/sr/lib/app");
  lib->libs = {{LIBS_L, "/libpath:/lib/lib"}};
  settings.msvc_syntax = true;
  EXPECT_EQ(flags_for_packages({lib}, LIBS_L, settings), "/libpath:/sr/lib/lib");

  PackageRecord *bare = g.add("bare");
  EXPECT_EQ(flags_for_packages({bare}, CFLAGS_ANY | LIBS_ANY, settings), "");
}

} // namespace
