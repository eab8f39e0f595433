// Pipeline descriptions: the elements, links and bins they build, and their faults.
#include <mrw/mrw.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Builds pipelines from launch descriptions and checks either the graph that results or the error.
// For graphs, links_of walks the element tree through collect_links and flattens it into one
// sorted string, which a table entry can spell out in full. For faults, the table gives the code
// and message, and says whether an element still comes back with the error. mrw_init runs once for
// the suite before the first description is parsed.
class Description : public ::testing::Test {
protected:
  static void SetUpTestSuite() { mrw_init(nullptr, nullptr); }
};

// "a:src>b:sink" for each link between pads of elements, "bin:pad=inner:pad" for each ghost pad.
void collect_links(MrwElement *e, std::vector<std::string> &out) {
  const char *name = mrw_object_get_name(MRW_OBJECT(e));
  // The pads of the element come first and its children after them, so a nested bin adds its own
  // ghost pads and inner links to the same vector.
  for (const GList *l = mrw_element_get_pads(e); l; l = l->next) {
    MrwPad *pad = MRW_PAD(l->data);
    const char *pad_name = mrw_object_get_name(MRW_OBJECT(pad));
    // A null target means there is nothing to report as a ghost pad. The same pad can still have a
    // link of its own, which is why the peer is looked up in either case: in the bin cases b:src
    // appears once with "=" and once with ">".
    if (g_autoptr(MrwPad) target = mrw_ghost_pad_get_target(pad))
      out.push_back(std::string(name) + ":" + pad_name + "=" +
                    mrw_object_get_name(mrw_object_get_parent(MRW_OBJECT(target))) + ":" +
                    mrw_object_get_name(MRW_OBJECT(target)));
    g_autoptr(MrwPad) peer = mrw_pad_get_peer(pad);
    MrwObject *peer_parent = peer ? mrw_object_get_parent(MRW_OBJECT(peer)) : nullptr;
    // Only the source end reports a link; otherwise s:src>k:sink would be listed a second time
    // from k. A peer without a parent has no element name to print and is passed over.
    if (mrw_pad_get_direction(pad) == MRW_PAD_SRC && peer_parent != nullptr)
      out.push_back(std::string(name) + ":" + pad_name + ">" + mrw_object_get_name(peer_parent) + ":" +
                    mrw_object_get_name(MRW_OBJECT(peer)));
  }
  // Recursion ends at elements that are not bins.
  if (MRW_IS_BIN(e))
    for (const GList *l = mrw_bin_get_children(MRW_BIN(e)); l; l = l->next)
      collect_links(MRW_ELEMENT(l->data), out);
}

std::string links_of(MrwElement *e) {
  std::vector<std::string> links;
  collect_links(e, links);
  // Sorting makes the text independent of the order in which pads and children are stored, so the
  // expected strings in the table must be in sorted order too.
  std::sort(links.begin(), links.end());
  std::string out;
  for (const std::string &l : links)
    out += (out.empty() ? "" : " ") + l;
  return out;
}

TEST_F(Description, BuildsLinksThroughNamesAndBins) {
  // For "( name=b fakesrc name=s ) ! fakesink name=k" the link leaves the bin through a ghost pad:
  // b:src=s:src names the pad behind it and b:src>k:sink the link outside.
  const struct {
    const char *description, *links;
  } cases[] = {
      {"fakesrc name=s ! fakesink name=k", "s:src>k:sink"},
      {"fakesrc name=s ! identity name=i ! fakesink name=k", "i:src>k:sink s:src>i:sink"},
      {"fakesink name=k fakesrc name=s ! k.", "s:src>k:sink"},
      {"fakesrc name=s ! k. fakesink name=k", "s:src>k:sink"},
      {"fakesrc name=s ! ( name=b identity name=i ) ! fakesink name=k",
       "b:sink=i:sink b:src=i:src b:src>k:sink s:src>b:sink"},
      {"( name=b fakesrc name=s ) ! fakesink name=k", "b:src=s:src b:src>k:sink"},
      {"fakesrc name=s ! ( name=b fakesink name=k )", "b:sink=k:sink s:src>b:sink"},
      {"( name=o ( name=i fakesrc name=s ) ) ! fakesink name=k", "i:src=s:src o:src=i:src o:src>k:sink"},
      {"( name=b fakesrc name=s ! identity name=i ) ! fakesink name=k", "b:src=i:src b:src>k:sink s:src>i:sink"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    g_autoptr(GError) error = nullptr;
    MrwElement *e = mrw_parse_launch(c.description, &error);
    ASSERT_NE(e, nullptr) << (error ? error->message : "");
    // The new element has a floating reference; sinking it gives the test a reference of its own,
    // which the unref at the end of the loop gives back.
    g_object_ref_sink(e);
    // The message is streamed only when the check fails, so error is not dereferenced while it is
    // null.
    EXPECT_EQ(error, nullptr) << error->message;
    EXPECT_TRUE(MRW_IS_PIPELINE(e));
    EXPECT_EQ(links_of(e), c.links);
    g_object_unref(e);
  }
}

TEST_F(Description, FaultsAreFatalOrLeaveAnElementWithTheError) {
  const struct {
    const char *description;
    // In the table the syntax faults and the unknown element type give no element, while property
    // and link faults do.
    bool element; // recoverable: the element comes with the error
    gint code;
    const char *message;
  } cases[] = {
      {"", false, MRW_PARSE_ERROR_EMPTY, "empty pipeline not allowed"},
      {"fakesrc !", false, MRW_PARSE_ERROR_SYNTAX, "the description ends where an element was expected"},
      {"! fakesink", false, MRW_PARSE_ERROR_SYNTAX, "a link \"!\" has no element before it"},
      {"nosuchthing", false, MRW_PARSE_ERROR_NO_SUCH_ELEMENT, "no element \"nosuchthing\""},
      {"( fakesrc", false, MRW_PARSE_ERROR_SYNTAX, "a bin was not closed with \")\""},
      {"fakesrc )", false, MRW_PARSE_ERROR_SYNTAX, "syntax error near \")\""},
      {"fakesrc name=\"open", false, MRW_PARSE_ERROR_SYNTAX, "unterminated quoted text"},
      {"fakesrc name=a ! fakesink name=a", false, MRW_PARSE_ERROR_SYNTAX, "the name \"a\" is used twice"},
      {"fakesrc name=s ! fakesink name=k nosuch=1", true, MRW_PARSE_ERROR_NO_SUCH_PROPERTY,
       "no property \"nosuch\" in element \"k\""},
      {"fakesrc name=s num-buffers=x ! fakesink", true, MRW_PARSE_ERROR_COULD_NOT_SET_PROPERTY,
       "could not set property \"num-buffers\" in element \"s\" to \"x\""},
      {"typefind name=t caps=image/png ! fakesink", true, MRW_PARSE_ERROR_COULD_NOT_SET_PROPERTY,
       "property \"caps\" in element \"t\" cannot be set"},
      {"fakesink name=k ! fakesrc name=s", true, MRW_PARSE_ERROR_LINK, "could not link k to s"},
      {"fakesrc name=s ! nobody.", true, MRW_PARSE_ERROR_NO_SUCH_ELEMENT, "no element named \"nobody\" to link"},
      {"fakesrc name=s ! ( name=b fakesrc ! fakesink )", true, MRW_PARSE_ERROR_LINK, "could not link s to b"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.description);
    g_autoptr(GError) error = nullptr;
    MrwElement *e = mrw_parse_launch(c.description, &error);
    EXPECT_EQ(e != nullptr, c.element);
    // Sinking and then unreferencing at once disposes of an element that is not needed further.
    if (e != nullptr)
      g_object_unref(g_object_ref_sink(e));
    // This must stop the test, because the checks after it dereference error.
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, MRW_PARSE_ERROR);
    EXPECT_EQ(error->code, c.code);
    EXPECT_STREQ(error->message, c.message);
  }
}

TEST_F(Description, OneElementStandsAloneAndSettableLiveness) {
  g_autoptr(GError) error = nullptr;
  MrwElement *e = mrw_parse_launch("fakesrc name=s is-live=true", &error);
  ASSERT_NE(e, nullptr);
  g_object_ref_sink(e);
  EXPECT_EQ(error, nullptr);
  // A lone element is returned as itself and not wrapped in a pipeline, so its property can be
  // read directly from the result.
  EXPECT_FALSE(MRW_IS_BIN(e));
  gboolean live = FALSE;
  g_object_get(e, "is-live", &live, nullptr);
  EXPECT_TRUE(live);
  g_object_unref(e);
}

} // namespace
