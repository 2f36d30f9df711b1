// EncodeUrlPart: which bytes of a query value are percent-encoded.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/url_encoding.h"

namespace kestrum {
namespace {

struct TEncodeCase {
  std::string Input;
  std::string Expected;
};

void PrintTo(const TEncodeCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.Input); }

class EncodeUrlPartTest : public ::testing::TestWithParam<TEncodeCase> {};

TEST_P(EncodeUrlPartTest, EncodesExactlyTheUnsafeBytes) {
  EXPECT_EQ(EncodeUrlPart(GetParam().Input), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EncodeUrlPartTest,
    ::testing::Values(
        TEncodeCase{"", ""},
        TEncodeCase{"LAB-07", "LAB-07"},
        // A Base64 token: the plus sign would read as a blank, "/" and "=" stay.
        TEncodeCase{"ab+/cd==", "ab%2B/cd=="},
        TEncodeCase{"LAB 07", "LAB%2007"},
        // A non-ASCII letter goes as its UTF-8 bytes.
        TEncodeCase{"\xC3\xA9", "%C3%A9"},
        TEncodeCase{"\xE2\x82\xAC", "%E2%82%AC"},
        TEncodeCase{"*<>#%\"{}|\\^[]`+", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60%2B"},
        TEncodeCase{std::string("\x00\x01\t\n\x1F", 5), "%00%01%09%0A%1F"},
        // DEL is a control character as well; an HTTP client refuses it raw.
        TEncodeCase{"\x7F", "%7F"},
        TEncodeCase{"/=&?:", "/=&?:"},
        TEncodeCase{"a.b_c~d!$'(),;@", "a.b_c~d!$'(),;@"},
        TEncodeCase{"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E"}));

}  // namespace
}  // namespace kestrum
