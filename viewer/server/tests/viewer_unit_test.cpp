// Unit tests of the viewer's pure parts: command line, directories, messages, file service,
// dot file naming.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "args.hpp"
#include "dot_files.hpp"
#include "host_names.hpp"
#include "messages.hpp"
#include "mrw_dots.hpp"
#include "static_files.hpp"

namespace fs = std::filesystem;
namespace http = boost::beast::http;

namespace viewer {
namespace {

// Puts the program name in front, so that the tests list just the arguments that follow it.
std::variant<Args, Args::Exit> parse(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "mrw-dots-viewer");
    return Args::parse(argv);
}

TEST(ArgsParse, DefaultsAndEachOption) {
    auto none = parse({});
    // Stops the test here if parsing asked for an exit; std::get on the wrong alternative would
    // throw instead of reporting a plain failure.
    ASSERT_TRUE(std::holds_alternative<Args>(none));
    const Args& d = std::get<Args>(none);
    // Served to this machine only unless asked otherwise.
    EXPECT_EQ(d.address, "127.0.0.1");
    EXPECT_EQ(d.port, 3000);
    EXPECT_FALSE(d.dotdir);
    EXPECT_FALSE(d.dot_file);
    EXPECT_FALSE(d.open);
    EXPECT_FALSE(d.verbose);

    // Port 0 is the low end of the accepted range and 65535, further down, the high end.
    auto all = parse({"-a", "127.0.0.1", "-p", "0", "-d", "dir", "-o", "-v", "x.dot"});
    ASSERT_TRUE(std::holds_alternative<Args>(all));
    const Args& a = std::get<Args>(all);
    EXPECT_EQ(a.address, "127.0.0.1");
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.dotdir, std::optional<std::string>("dir"));
    EXPECT_EQ(a.dot_file, std::optional<std::string>("x.dot"));
    EXPECT_TRUE(a.open);
    EXPECT_TRUE(a.verbose);

    // Mixes the "--name=value" form with the separate one, and gives an IPv6 address without
    // brackets.
    auto longs =
        parse({"--address=::1", "--port", "65535", "--dotdir", "d", "--open", "--verbose"});
    ASSERT_TRUE(std::holds_alternative<Args>(longs));
    EXPECT_EQ(std::get<Args>(longs).port, 65535);
    EXPECT_EQ(std::get<Args>(longs).address, "::1");

    // Ports are decimal, leading zeros included.
    auto zeros = parse({"-p", "010"});
    ASSERT_TRUE(std::holds_alternative<Args>(zeros));
    EXPECT_EQ(std::get<Args>(zeros).port, 10);
}

TEST(ArgsParse, UsageErrorsExitWithTwo) {
    // 70000 is above the port range, and the twenty-digit number does not even fit in 64 bits.
    // "+80" and " 80" are forms that strtol would take, and "0x10" and "1e3" are numbers in other
    // notations. The remaining rows have an unknown option, a missing value or two dot files.
    const std::vector<std::vector<std::string>> bad = {
        {"-p", "70000"}, {"-p", "abc"},      {"-p", "-1"},   {"--nope"},
        {"-p"},          {"a.dot", "b.dot"}, {"-p", "0x10"}, {"-p", "1e3"},
        {"-p", "+80"},   {"-p", " 80"},      {"-p", ""},     {"-p", "99999999999999999999"}};
    for (const auto& argv : bad) {
        // Keeps the expected complaints out of the test output. The capture must be closed before
        // the next round, because googletest allows one stderr capture at a time.
        testing::internal::CaptureStderr();
        auto r = parse(argv);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<Args::Exit>(r)) << argv[0];
        EXPECT_EQ(std::get<Args::Exit>(r).status, 2) << argv[0];
    }
}

TEST(ArgsParse, HelpAndVersionExitWithZero) {
    testing::internal::CaptureStdout();
    auto v = parse({"--version"});
    // Ends the first capture, which has to happen before the second CaptureStdout below.
    const std::string version = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(std::holds_alternative<Args::Exit>(v));
    EXPECT_EQ(std::get<Args::Exit>(v).status, 0);
    // The version line is compared in full, while the help text is searched for fragments, so its
    // layout can change without breaking this test.
    EXPECT_EQ(version, "mrw-dots-viewer 0.1.0\n");

    testing::internal::CaptureStdout();
    auto h = parse({"-h"});
    const std::string help = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::get<Args::Exit>(h).status, 0);
    EXPECT_NE(help.find("view  a specific `.dot` file"), std::string::npos);
    EXPECT_NE(help.find("-v,--verbose"), std::string::npos);
    EXPECT_NE(help.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(help.find("3000"), std::string::npos);
    EXPECT_NE(help.find("Folder to monitor for new .dot files"), std::string::npos);
}

TEST(LogFilterDefault, VerboseRaisesOnlyTheProgramsOwnLevel) {
    // The leading "warn" applies to other loggers and stays the same in both modes; just the level
    // after the program's own name moves from info to trace.
    EXPECT_EQ(build_log_filter(false), "warn,mrw_dots_viewer=info");
    EXPECT_EQ(build_log_filter(true), "warn,mrw_dots_viewer=trace");
}

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        // Only the first call for a name records the old value. A second set() in the same test
        // would otherwise save the test's own value and restore that.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // Copies the text, since the pointer from getenv may stop being valid once setenv
            // changes the variable. nullopt records that the variable was not set, which differs
            // from set but empty.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Runs on early returns too, so a failed ASSERT does not leak the changed environment into
    // later tests.
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DefaultCacheDir, EnvironmentMatrix) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* profile;
        const char* expected;
    };
    // nullptr means unset and "" means set but empty, and the two behave differently. An empty
    // XDG_CACHE_HOME falls through to HOME, but an empty HOME still counts as set and yields the
    // relative ".cache". USERPROFILE is used once HOME is unset. A relative XDG_CACHE_HOME is
    // taken as it stands.
    const Case cases[] = {
        {"/x/cache", "/home/u", nullptr, "/x/cache"},
        {"rel/cache", "/home/u", nullptr, "rel/cache"},
        {"", "/home/u", nullptr, "/home/u/.cache"},
        {nullptr, "/home/u", "/profile", "/home/u/.cache"},
        {nullptr, "", "/profile", ".cache"},
        {nullptr, nullptr, "/profile", "/profile/.cache"},
    };
    for (const auto& c : cases) {
        // One guard per row puts the environment back before the next row starts.
        EnvGuard env;
        env.set("XDG_CACHE_HOME", c.xdg);
        env.set("HOME", c.home);
        env.set("USERPROFILE", c.profile);
        EXPECT_EQ(default_cache_dir(), fs::path(c.expected))
            << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    }
    EnvGuard env;
    env.set("XDG_CACHE_HOME", nullptr);
    env.set("HOME", nullptr);
    env.set("USERPROFILE", nullptr);
    // With no home in the environment, the user database has the last word.
    EXPECT_EQ(default_cache_dir().filename(), ".cache");
    EXPECT_TRUE(default_cache_dir().is_absolute());
    // The guard above is still in force here, so this name too is checked without a home in the
    // environment.
    EXPECT_EQ(default_dot_dir().filename(), "morwen-dots");
}

TEST(PageAddress, FileNameIsPercentEncoded) {
    EXPECT_EQ(pipeline_page_address("http://0.0.0.0:3000", "a.dot"),
              "http://0.0.0.0:3000?pipeline=a.dot");
    // Unescaped, '#' would start the fragment, '&' would start another parameter and '+' could be
    // read as a space. The next case shows that a non-ASCII character is encoded byte by byte in
    // uppercase hex, so C3 A9 becomes %C3%A9.
    EXPECT_EQ(pipeline_page_address("http://h:1", "my graph#1+x&y.dot"),
              "http://h:1?pipeline=my%20graph%231%2Bx%26y.dot");
    EXPECT_EQ(pipeline_page_address("http://h:1", "\xc3\xa9.dot"),
              "http://h:1?pipeline=%C3%A9.dot");
}

TEST(HostNames, OnlyLiteralsLocalhostAndOwnNamesAreAllowed) {
    const AllowedHosts hosts("Viewer.Example", "buildhost");
    // Names are compared whole and without regard to case, with an optional port and, for
    // localhost, a trailing dot. "localhost.evil.example" shows that a matching prefix is not
    // enough. An IPv6 literal needs its brackets, so "::1" is refused while "[::1]" passes, and
    // brackets around a name do not help. A port must be a number.
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:3000", true},
        {"10.1.2.3:80", true},
        {"[::1]:3000", true},
        {"[::1]", true},
        {"[fe80::1]:1", true},
        {"localhost:3000", true},
        {"LOCALHOST", true},
        {"localhost.:3000", true},
        {"viewer.example:3000", true},
        {"buildhost", true},
        {"BuildHost:8080", true},
        {"evil.example:3000", false},
        {"evil.example", false},
        {"localhost.evil.example:3000", false},
        {"127.0.0.1.evil.example", false},
        {"viewer.example.evil:3000", false},
        {"", false},
        {":3000", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[evil.example]:3000", false},
        {"::1", false},
        {"127.0.0.1:x", false},
        {"localhost:3000:1", false},
    };
    for (const auto& [host, allowed] : cases) EXPECT_EQ(hosts.allows(host), allowed) << host;
    // With empty own names, a name that the first object accepted is refused.
    EXPECT_FALSE(AllowedHosts("", "").allows("buildhost"));
}

TEST(HostNames, PageHostIsOpenable) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.0.0.0", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},
        {"192.168.1.5", "192.168.1.5"},
        {"::", "[::1]"},
        {"::1", "[::1]"},
        {"fe80::1%eth0", "[fe80::1%25eth0]"},
        {"localhost", "localhost"},
        {"viewer.example", "viewer.example"},
    };
    for (const auto& [address, host] : cases) EXPECT_EQ(page_host(address), host) << address;
}

TEST(Messages, NewDotExactBytes) {
    // Compares whole strings, so the alphabetical order of the keys and the absence of spaces are
    // part of what is fixed here.
    EXPECT_EQ(new_dot_message("x\n", 2000, "a.dot"),
              R"({"content":"x\n","creation_time":2000,"name":"a.dot","type":"NewDot"})");
    EXPECT_EQ(
        new_dot_message(std::string("q\"b\\/\b\f\r\t\x01\x1f\x7f\xc3\xa9", 14), 0,
                        "s/\xe2\x82\xac.dot"),
        "{\"content\":\"q\\\"b\\\\/\\b\\f\\r\\t\\u0001\\u001f\x7f\xc3\xa9\",\"creation_time\":0,"
        "\"name\":\"s/\xe2\x82\xac.dot\",\"type\":\"NewDot\"}");
    EXPECT_EQ(dot_removed_message("sub/b.dot", 0),
              R"({"creation_time":0,"name":"sub/b.dot","type":"DotRemoved"})");
    EXPECT_EQ(snapshot_message(), R"({"type":"Snapshot"})");
}

TEST(Messages, IncomingAcceptanceTable) {
    struct Case {
        std::string text;
        std::optional<IncomingMessageType> type;  // nullopt: refused
        const char* error_part;
    };
    using T = IncomingMessageType;
    // A message may be an object with "type" or an array with one element, and the variant a
    // string or an object such as {"Hello":null}. Unknown keys are ignored, but their values must
    // still parse: "size":1e999 is refused. Just the top-level "type" counts. In "[1e999]" the
    // number fills columns 2 to 6, hence column 6 in the error. The long run of '[' checks that
    // extreme nesting ends in an error and not in an exhausted stack.
    const Case cases[] = {
        {R"({"type":"Hello"})", T::Hello, ""},
        {R"({"type":"Snapshot"})", T::Snapshot, ""},
        {R"({"type":"Snapshot","x":[1,{"y":null}],"z":"w"})", T::Snapshot, ""},
        {R"({"a":{"type":"Hello"},"type":"Snapshot"})", T::Snapshot, ""},
        {R"({"type":{"Snapshot":null}})", T::Snapshot, ""},
        {R"(["Snapshot"])", T::Snapshot, ""},
        {R"([{"Hello":null}])", T::Hello, ""},
        {" \n\t{ \"type\" : \"Hello\" } \r\n", T::Hello, ""},
        {R"({"type":"hello"})", std::nullopt, "unknown variant"},
        {R"({"type":"Other"})", std::nullopt, "unknown variant"},
        {R"({})", std::nullopt, "missing field `type`"},
        {R"({"Type":"Hello"})", std::nullopt, "missing field `type`"},
        {R"({"type":"Hello","type":"Hello"})", std::nullopt, "duplicate field `type`"},
        {R"({"type":1})", std::nullopt, "expected enum"},
        {R"({"type":null})", std::nullopt, "expected enum"},
        {R"({"type":["Hello"]})", std::nullopt, "expected enum"},
        {R"({"type":{"Snapshot":1}})", std::nullopt, "expected unit"},
        {R"({"type":{"Snapshot":null,"Hello":null}})", std::nullopt, "single variant"},
        {R"([])", std::nullopt, "invalid length 0"},
        {R"(["Hello","Snapshot"])", std::nullopt, "trailing characters"},
        {R"("Hello")", std::nullopt, "expected struct IncomingMessage"},
        {R"(42)", std::nullopt, "expected struct IncomingMessage"},
        {R"(true)", std::nullopt, "expected struct IncomingMessage"},
        {R"(null)", std::nullopt, "expected struct IncomingMessage"},
        {R"(not json)", std::nullopt, "line 1 column"},
        {R"({"type":"Hello"} x)", std::nullopt, "line 1 column"},
        {"{\n\"type\":\n", std::nullopt, "line 3 column"},
        // Numbers beyond the range of a double are refused like any other fault of the text.
        {"[1e999]", std::nullopt, "number overflow parsing '1e999' at line 1 column 6"},
        {R"({"type":1e999})", std::nullopt, "number overflow"},
        {"-1e400", std::nullopt, "number overflow"},
        {R"({"type":"Snapshot","size":1e999})", std::nullopt, "number overflow"},
        {R"({"type":{"Snapshot":-1e400}})", std::nullopt, "number overflow"},
        {R"({"type":1.5e3})", std::nullopt, "invalid type: floating point `1500`, expected enum"},
        {R"({"type":{"Snapshot":[]}})", std::nullopt, "invalid type: sequence, expected unit"},
        {R"({"type":{}})", std::nullopt, "single variant"},
        {R"(["Snapshot",1e999])", std::nullopt, "number overflow"},
        {R"([[["Snapshot"]]])", std::nullopt, "invalid type: sequence, expected enum"},
        {R"({"x":{"type":"Hello"}})", std::nullopt, "missing field `type`"},
        {std::string(100000, '['), std::nullopt, "line 1 column"},
    };
    for (const auto& c : cases) {
        auto r = parse_incoming_message(c.text);
        if (c.type) {
            // Must hold before *r is read below; the message shows the reason for an unexpected
            // refusal.
            ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
            EXPECT_EQ(*r, *c.type) << c.text;
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            // Searches for a fragment, so the wording around it may change freely.
            EXPECT_NE(r.error().find(c.error_part), std::string::npos)
                << c.text << " -> " << r.error();
        }
    }
}

class FileService : public testing::Test {
protected:
    FileService() {
        // The entry holds a view of the member index, not a copy. Members are built before the
        // constructor body runs, so the string is ready here, and it must not be changed while the
        // table is in use.
        table.emplace("index.html", web::EmbeddedFile{index, 1782687879, "text/html"});
        table.emplace("js/a.js", web::EmbeddedFile{"let a;", 1782687879, "text/javascript"});
    }
    // The returned body is a span over index, a literal or a constant of the service, so it stays
    // readable for the length of the test although the request is gone.
    FileResponse get(std::string target, http::verb verb = http::verb::get,
                     std::vector<std::pair<http::field, std::string>> headers = {}) {
        // 11 is Beast's way to write HTTP/1.1.
        http::request<http::string_body> req{verb, target, 11};
        // set() replaces an earlier field of the same name, so a list of tags has to be given as
        // one value, as the tests below do.
        for (auto& [f, v] : headers) req.set(f, v);
        return serve_embedded_file(table, req);
    }
    // The size matters: 8990 is 0x231e, the first half of the entity tag expected below.
    std::string index = std::string(8990, 'i');
    web::EmbeddedFileTable table;
};

TEST_F(FileService, LookupRules) {
    struct Case {
        const char* target;
        unsigned status;
        const char* type;
    };
    // Keys are matched exactly, with no folding of case and no resolving of "..": "/../index.html"
    // is looked up as "../index.html". "/js/" tries "js/index.html", which is not in the table,
    // while "/js" gets no such second try.
    const Case cases[] = {
        {"/", 200, "text/html"},
        {"/index.html", 200, "text/html"},
        {"/?pipeline=a.dot", 200, "text/html"},
        {"/js/a.js", 200, "text/javascript"},
        {"/js/a.js?x=1", 200, "text/javascript"},
        {"/JS/a.js", 404, "text/plain; charset=utf-8"},
        {"/js", 404, "text/plain; charset=utf-8"},
        {"/js/", 404, "text/plain; charset=utf-8"},
        {"/ws", 404, "text/plain; charset=utf-8"},
        {"/../index.html", 404, "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        auto res = get(c.target);
        EXPECT_EQ(res.result_int(), c.status) << c.target;
        EXPECT_EQ(res[http::field::content_type], c.type) << c.target;
    }
    auto missing = get("/nothing");
    // The body is a span without a terminating zero, so the string is built from pointer and size.
    EXPECT_EQ(std::string(missing.body().data(), missing.body().size()), "Not found");
}

TEST_F(FileService, MethodsEntityTagsAndConditions) {
    auto post = get("/", http::verb::post);
    EXPECT_EQ(post.result_int(), 405);
    EXPECT_EQ(post[http::field::allow], "GET, HEAD");
    EXPECT_EQ(std::string(post.body().data(), post.body().size()),
              "This resource only supports GET and HEAD.");

    auto ok = get("/");
    // 8990 bytes give 231e and the time 1782687879 gives 6a41a887, both in lowercase hex.
    EXPECT_EQ(ok[http::field::etag], "\"231e:6a41a887\"");
    EXPECT_EQ(ok.body().size(), 8990u);

    auto head = get("/", http::verb::head);
    EXPECT_EQ(head.result_int(), 200);
    // A HEAD answer has no body but still announces the 8990 bytes that GET would send.
    EXPECT_EQ(head.body().size(), 0u);
    EXPECT_EQ(head[http::field::content_length], "8990");

    using F = http::field;
    const std::string tag = "\"231e:6a41a887\"";
    struct Case {
        std::vector<std::pair<F, std::string>> headers;
        unsigned status;
    };
    // The same weak tag gives 304 for If-None-Match but 412 for If-Match, which needs a strong
    // match. The last two rows send both headers: a failing If-Match decides alone, and a passing
    // one leaves the decision to If-None-Match.
    const std::vector<Case> cases = {
        {{{F::if_none_match, tag}}, 304},
        {{{F::if_none_match, "\"x\", " + tag}}, 304},
        {{{F::if_none_match, "W/" + tag}}, 304},
        {{{F::if_none_match, "*"}}, 304},
        {{{F::if_none_match, "\"other\""}}, 200},
        {{{F::if_match, tag}}, 200},
        {{{F::if_match, "*"}}, 200},
        {{{F::if_match, "\"other\""}}, 412},
        {{{F::if_match, "W/" + tag}}, 412},
        {{{F::if_match, "\"other\""}, {F::if_none_match, tag}}, 412},
        {{{F::if_match, tag}, {F::if_none_match, tag}}, 304},
    };
    for (const auto& c : cases) {
        auto res = get("/", http::verb::get, c.headers);
        EXPECT_EQ(res.result_int(), c.status) << c.headers.front().second;
        if (c.status != 200) {
            EXPECT_EQ(res.body().size(), 0u);
        }
    }
}

TEST(DotFiles, DotPathRule) {
    // The extension is compared with its case, and a name must stand before it, so ".dot" is
    // refused. "a.dot/" ends in a separator and so names no file.
    const std::pair<const char*, bool> cases[] = {
        {"a.dot", true}, {"a..dot", true},     {"dir/x.y.dot", true}, {"a.DOT", false},
        {".dot", false}, {"a.dot.tmp", false}, {"z.gv", false},       {"dot", false},
        {"..", false},   {"a.dot/", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_dot_path(path), expected) << path;
}

TEST(DotFiles, RelativeNames) {
    EXPECT_EQ(relative_dot_name("/d", "/d/a.dot"), "a.dot");
    // A trailing slash on the folder leaves no trace in the name, and subfolders are kept.
    EXPECT_EQ(relative_dot_name("/d/", "/d/sub/deep/c.dot"), "sub/deep/c.dot");
    EXPECT_EQ(relative_dot_name("rel", "rel/x/a.dot"), "x/a.dot");
    // A relative folder and an absolute path must still meet, so the result cannot come from
    // comparing the two strings as given.
    EXPECT_EQ(relative_dot_name("rel", fs::current_path() / "rel/x/a.dot"), "x/a.dot");
    // 0xff cannot occur in UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD, so the name
    // can go into a JSON message.
    EXPECT_EQ(relative_dot_name("/d", "/d/\xff.dot"), "\xef\xbf\xbd.dot");
}

TEST(DotFiles, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    // In order: a byte that UTF-8 does not use, a sequence cut short, an overlong form of '/', the
    // surrogate U+D800, a value above U+10FFFF, and a continuation byte with no lead byte.
    for (const char* bad :
         {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
}

TEST(DotFiles, WalkFindsRegularDotFilesAndSurvivesLinkLoops) {
    // The process id keeps test runs at the same time apart, and remove_all clears what an earlier
    // run with the same id may have left.
    const fs::path root = fs::temp_directory_path() / ("walk-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "sub/deep");
    for (const char* f : {"a.dot", "sub/deep/c.dot", "x.DOT", ".dot", "y.dot.tmp"}) {
        std::ofstream(root / f) << "digraph{}";
    }
    // The target is resolved from the link's own folder, sub, so it points back to root. A walk
    // that followed it would come round again without end.
    fs::create_directory_symlink("..", root / "sub/loop");
    // The name fits the rule but the entry is no regular file, so the walk must leave it out.
    ASSERT_EQ(::mkfifo((root / "fifo.dot").c_str(), 0600), 0);
    std::vector<DotFileEntry> found;
    collect_dot_files(root, found);
    // A set makes the comparison independent of the order in which the directory is listed.
    std::set<std::string> names;
    for (const auto& e : found) names.insert(relative_dot_name(root, e.path));
    EXPECT_EQ(names, (std::set<std::string>{"a.dot", "sub/deep/c.dot"}));
    // Opening a FIFO for reading normally blocks until a writer appears, so this must be an error
    // and not a wait.
    EXPECT_FALSE(read_dot_file(root / "fifo.dot").ok());
    fs::remove_all(root);
}

}  // namespace
}  // namespace viewer
