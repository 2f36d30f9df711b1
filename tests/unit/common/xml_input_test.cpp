// XML from outside: one parse with a depth limit, and walks of whole trees that
// take no stack per level (a recursive walk of the deep documents here would end
// this test program).
#include "common/xml_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/nested_xml.h"

namespace kestrum {
namespace {

using testing::NestedElements;
using testing::UnclosedElements;

constexpr std::size_t kDeep = 100000;

TEST(XmlInputTest, DocumentsDeeperThanTheLimitAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    const char* description;  // a part of it, for the refused ones
  };
  const Case cases[] = {
      {"one element", "<a/>", true, ""},
      {"at the limit", NestedElements(kMaxXmlDepth), true, ""},
      {"at the limit, with text, attributes and a comment",
       "<a k=\"1\">" + NestedElements(kMaxXmlDepth - 1, "text<!-- c --><![CDATA[d]]>") + "</a>", true, ""},
      {"wide but shallow", "<a>" + std::string(5000, ' ') + NestedElements(2) + NestedElements(2) + "</a>", true, ""},
      {"one level over", NestedElements(kMaxXmlDepth + 1), false, "nested deeper than 64 levels"},
      {"over the limit in a later branch", "<a><b/>" + NestedElements(kMaxXmlDepth) + "</a>", false,
       "nested deeper than 64 levels"},
      {"deep by 10^5", NestedElements(kDeep), false, "nested deeper than 64 levels"},
      {"deep by 10^5 and not closed", UnclosedElements(kDeep), false, "mismatch"},
      {"malformed", "<a><b></a>", false, "mismatch"},
      {"not XML", "hello", false, "No document element"},
      {"empty", "", false, "No document element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pugi::xml_document document;
    const TXmlLoadResult result = LoadOutsideXml(document, c.text);
    EXPECT_EQ(static_cast<bool>(result), c.accepted) << result.Description;
    if (c.accepted) {
      EXPECT_TRUE(document.document_element());
    } else {
      EXPECT_NE(result.Description.find(c.description), std::string::npos) << result.Description;
      // Nothing of a refused document is left to be used by mistake.
      EXPECT_FALSE(document.first_child());
    }
  }
}

TEST(XmlInputTest, ParseOptionsArePassedOn) {
  pugi::xml_document document;
  ASSERT_TRUE(LoadOutsideXml(document, "<a> </a>", pugi::parse_default | pugi::parse_ws_pcdata_single));
  EXPECT_STREQ(document.child("a").text().get(), " ");
  ASSERT_TRUE(LoadOutsideXml(document, "<a> </a>"));
  EXPECT_FALSE(document.child("a").first_child());
}

TEST(XmlInputTest, DepthCountsElementLevels) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t depth;
  };
  const Case cases[] = {
      {"one element", "<a/>", 1},
      {"text does not count", "<a>text</a>", 1},
      {"siblings", "<a><b/><c/><d/></a>", 2},
      {"the deepest branch counts", "<a><b/><c><d><e/></d></c><f/></a>", 4},
      {"deep by 10^5", NestedElements(kDeep), kDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed by pugixml itself, without the limit, to have something to measure.
    pugi::xml_document document;
    ASSERT_TRUE(document.load_buffer(c.text.data(), c.text.size()));
    EXPECT_EQ(XmlDepth(document), c.depth);
    EXPECT_EQ(XmlDepth(document.document_element()), c.depth);
  }
  EXPECT_EQ(XmlDepth(pugi::xml_node()), 0u);
}

TEST(XmlInputTest, WalkVisitsInDocumentOrderAndSkipsWhatItIsToldTo) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_string("<a><b><c/><d/></b><e><f/></e><g/></a>"));
  std::vector<std::string> visited;
  WalkXml(document.document_element(), [&](const pugi::xml_node& ANode, std::size_t ADepth) {
    visited.push_back(std::string(ANode.name()) + std::to_string(ADepth));
    return std::string_view(ANode.name()) != "e";
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"a0", "b1", "c2", "d2", "e1", "g1"}));

  // A walk below a node never leaves it for its siblings.
  visited.clear();
  WalkXml(document.document_element().child("b"), [&](const pugi::xml_node& ANode, std::size_t ADepth) {
    visited.push_back(std::string(ANode.name()) + std::to_string(ADepth));
    return true;
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"b0", "c1", "d1"}));
}

}  // namespace
}  // namespace kestrum
