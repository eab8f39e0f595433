// Structure and caps text: what reads, what it reads as, and what is refused.
#include <mrw/mrw.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Reads structure and caps text with the parser, writes it back and compares the result with one
// settled spelling. structure_text makes that round trip for the table-driven tests and turns
// refused text into "<null>", so accepted and refused input are both checked by comparing strings.
// The last two tests look at the parsed objects themselves. mrw_init runs once for the suite,
// before the first test parses anything.
class StructureText : public ::testing::Test {
protected:
  static void SetUpTestSuite() { mrw_init(nullptr, nullptr); }
};

std::string structure_text(const char *in) {
  g_autoptr(MrwStructure) s = mrw_structure_from_string(in);
  if (s == nullptr)
    return "<null>";
  // The return value copies the text into a std::string before g_autofree releases it.
  g_autofree gchar *out = mrw_structure_to_string(s);
  return out;
}

TEST_F(StructureText, ReadsTypedGuessedQuotedAndListedValues) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"name", "name"},
      {"a, i=1, d=1.5, b=true, s=word", "a, i=(int)1, d=(double)1.5, b=(boolean)true, s=(string)word"},
      {"a, s=\"1\"", "a, s=(string)1"},
      {"a, n=(uint)7, big=(int64)-9000000000, f=(float)0.5, t=(string) spaced",
       "a, n=(uint)7, big=(int64)-9000000000, f=(float)0.5, t=(string)spaced"},
      {"  a ,  x = 2  ;  ", "a, x=(int)2"},
      {"a, s=\"q\\\"uote\\\\d\"", "a, s=(string)\"q\\\"uote\\\\d\""},
      {"a, l={ x, \"y z\", 3 }", "a, l={ x, \"y z\", 3 }"},
      {"a, l={x,y}, after=1", "a, l={ x, y }, after=(int)1"},
      {"a, l={}", "a, l={ }"},
      {"seek, start=(double)1.5, flags=accurate+flush", "seek, start=(double)1.5, flags=(string)accurate+flush"},
      // Bare words run to the next separator, blanks and all.
      {"a, summary=two words, l={ x y }", "a, summary=(string)\"two words\", l={ \"x y\" }"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(structure_text(c.in), c.out) << c.in;
    // The settled spelling must read back as itself: "  a ,  x = 2  ;  " gives "a, x=(int)2", and
    // that text must give the same again.
    EXPECT_EQ(structure_text(c.out), c.out) << c.out;
  }
}

TEST_F(StructureText, MalformedTextIsRefused) {
  for (const char *in :
       {"", ", x=1", "a, x", "a, =1", "a, x=(nosuch)1", "a, x=(int)abc", "a, x=\"open", "a, l={ x", "a, l={ x, ",
        "a, l=(int){ 1 }", "a, l={ x } y", "a; b", "a, x=(int)", "a, l={ \"open }", "a, l={ \"x\" y }"})
    EXPECT_EQ(structure_text(in), "<null>") << in;
}

TEST_F(StructureText, ListsReadIntoStringArrays) {
  g_autoptr(MrwStructure) s = mrw_structure_from_string("a, args={ \"fakesrc ! fakesink\", \"-q\" }");
  ASSERT_NE(s, nullptr);
  const GValue *v = mrw_structure_get_value(s, "args");
  ASSERT_TRUE(G_VALUE_HOLDS(v, G_TYPE_STRV));
  // The array is borrowed from the structure's value, so it is not freed here.
  auto **items = static_cast<gchar **>(g_value_get_boxed(v));
  ASSERT_EQ(g_strv_length(items), 2u);
  EXPECT_STREQ(items[0], "fakesrc ! fakesink");
  EXPECT_STREQ(items[1], "-q");
}

TEST_F(StructureText, CapsWithListsReadBackAsWritten) {
  // The rate carries its type and the lists are already spaced, so nothing needs rewriting and the
  // output can equal the input.
  const char *in = "audio/x-raw, format={ S16LE, F32LE }, rate=(int)8000; audio/x-wav";
  g_autoptr(MrwCaps) caps = mrw_caps_from_string(in);
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(mrw_caps_get_size(caps), 2u);
  g_autofree gchar *out = mrw_caps_to_string(caps);
  EXPECT_STREQ(out, in);
}

} // namespace
