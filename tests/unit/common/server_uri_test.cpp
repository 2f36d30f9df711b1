#include "common/server_uri.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

struct DeriveCase {
  const char* input;
  const char* expected;
};

TEST(ServerUriTest, DerivesTheBaseAddress) {
  const DeriveCase cases[] = {
      {"lab.example", "http://lab.example:8080/kestrum"},
      {"https://lab.example", "https://lab.example:8080/kestrum"},
      {"http://lab.example:80/", "http://lab.example/kestrum"},
      {"http://lab.example:8080/other/", "http://lab.example:8080/other/"},
      {"  HTTPS://lab.example:443  ", "https://lab.example/kestrum"},
      {"https://lab.example:80/", "https://lab.example:80/kestrum"},
      {"HTTP://Lab", "http://Lab:8080/kestrum"},
      {"lab.example\\guard\\", "http://lab.example:8080/guard/"},
      {"http:\\\\lab.example\\", "http://lab.example:8080/kestrum"},
      {"[::1]", "http://[::1]:8080/kestrum"},
      {"http://[fe80::1]:9090/x", "http://[fe80::1]:9090/x"},
      {"[fe80::1%25eth0]:80", "http://[fe80::1%25eth0]/kestrum"},
      {"user:secret@lab:81", "http://user:secret@lab:81/kestrum"},
      {"http://user@lab/", "http://user@lab:8080/kestrum"},
      {"lab/app/page.jsp?x=1&y=2#top", "http://lab:8080/app/page.jsp?x=1&y=2#top"},
      {"lab?x=1", "http://lab:8080/kestrum?x=1"},
      {"lab#frag?not-a-query", "http://lab:8080/kestrum#frag?not-a-query"},
      {"ftp.lab.example", "http://ftp.lab.example:8080/kestrum"},
      {"10.0.0.5:00080", "http://10.0.0.5/kestrum"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeriveServerUri(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ServerUriTest, RejectsBrokenAddresses) {
  const char* cases[] = {
      "http://",            // no host
      "http://:8080/",      // empty host
      "lab:abc",            // port not a number
      "lab:0",              // port out of range
      "lab:65536",          //
      "lab:",               // colon without port
      "la b.example",       // blank in the host
      "ftp://lab",          // becomes http://ftp://lab: "ftp" with an empty port
      "http://[::1",        // unclosed IPv6 literal
      "http://[zz::1]/",    // not an IPv6 literal
      "http://[fe80::1%]/", // empty zone
      "http://[::1]x/",     // junk after the literal
      "http://a:1:2/",      // two ports
  };
  for (const char* input : cases) {
    EXPECT_THROW(DeriveServerUri(input), EUriError) << "input: " << input;
  }
}

TEST(ServerUriTest, ErrorTextsNeverRepeatTheAddress) {
  try {
    DeriveServerUri("user:topsecret@lab:notaport");
    FAIL() << "expected EUriError";
  } catch (const EUriError& e) {
    EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos);
  }
}

TEST(ServerUriTest, OmitsOnlyTheSchemesDefaultPort) {
  struct Case {
    const char* protocol;
    const char* port;
    const char* expected;
  };
  const Case cases[] = {
      {"ftp", "21", "ftp://h/x"},     {"ftp", "2121", "ftp://h:2121/x"},
      {"http", "80", "http://h/x"},   {"http", "443", "http://h:443/x"},
      {"https", "443", "https://h/x"}, {"https", "8080", "https://h:8080/x"},
  };
  for (const auto& c : cases) {
    TUri uri;
    uri.Protocol = c.protocol;
    uri.Host = "h";
    uri.Port = c.port;
    uri.Path = "/x";
    EXPECT_EQ(uri.FullUri(), c.expected);
  }
  EXPECT_EQ(TUri::Parse("ftp://u:p@h:21/a/b.txt").FullUri(), "ftp://u:p@h/a/b.txt");
}

TEST(ServerUriTest, ParsesTheParts) {
  const TUri uri = TUri::Parse("HTTPS://me:pw:x@[2001:db8::7]:8443/a/b.jsp?q=1#f");
  EXPECT_EQ(uri.Protocol, "https");
  EXPECT_EQ(uri.Username, "me");
  EXPECT_EQ(uri.Password, "pw:x");
  EXPECT_EQ(uri.Host, "2001:db8::7");
  EXPECT_EQ(uri.Port, "8443");
  EXPECT_EQ(uri.Path, "/a/b.jsp");
  EXPECT_EQ(uri.Params, "q=1");
  EXPECT_EQ(uri.Bookmark, "f");
}

TEST(ServerUriTest, RedactsThePasswordOnly) {
  const DeriveCase cases[] = {
      {"http://u:secret@h:81/x", "http://u:***@h:81/x"},
      {"u:secret@h", "u:***@h"},
      {"  https://u:s@h", "  https://u:***@h"},
      {"http://u:pa/ss@h/", "http://u:***@h/"},
      {"http://u@h/", "http://u@h/"},
      {"http://h:8080/a?mail=x@y", "http://h:8080/a?mail=x@y"},
      {"lab.example", "lab.example"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUriPassword(c.input), c.expected) << "input: " << c.input;
  }
}

TEST(ServerUriTest, ServletUrlAddsOneSlash) {
  EXPECT_EQ(ServletUrl("http://h:8080/kestrum", "guard"), "http://h:8080/kestrum/guard");
  EXPECT_EQ(ServletUrl("http://h:8080/other/", "check-user"), "http://h:8080/other/check-user");
}

TEST(ServerUriTest, OnlyAPlainHttpAddressIsWarnedAbout) {
  struct Case {
    const char* address;
    const char* named;  // the address as the warning names it; nullptr: no warning
  };
  const Case cases[] = {
      {"http://lab.example:8080/kestrum", "http://lab.example:8080/kestrum"},
      {"lab.example", "http://lab.example:8080/kestrum"},  // a bare host is completed to http
      {"HTTP://Lab:80/", "http://Lab/kestrum"},
      {"http://teacher:s3cret@lab/", "http://teacher:***@lab:8080/kestrum"},
      {"https://lab.example", nullptr},
      {"  HTTPS://lab.example:443  ", nullptr},
      {"https://teacher:s3cret@lab/", nullptr},
      {"", nullptr},    // no server set
      {"   ", nullptr},  //
      {"lab:abc", nullptr},  // unreadable: reported where the address is used
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::optional<std::string> warning = PlainHttpServerWarning(c.address);
    ASSERT_EQ(warning.has_value(), c.named != nullptr);
    if (!warning) continue;
    EXPECT_EQ(*warning, std::string("The lab server address ") + c.named +
                            " is plain http: anyone who records one registration recovers the connection password "
                            "offline in minutes. Use an https address");
    EXPECT_EQ(warning->find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrum
