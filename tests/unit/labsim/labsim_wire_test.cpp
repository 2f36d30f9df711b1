// labsim's pieces in isolation: URL texts, tokens, the short websocket messages
// and the scenario file.
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "tests/support/temp_root.h"
#include "tools/labsim/scenario.h"
#include "tools/labsim/wire.h"

namespace kestrum::labsim {
namespace {

using testing::TempRoot;

// '+' is escaped while '/', '=', '&', '?' and ':' are not; non-ASCII text is escaped byte by byte;
// 0x1F is escaped but 0x7F passes through, as do "~!$'()".
TEST(LabsimWire, EncodeUrlPartEncodesExactlyTheStationsSet) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"LAB-07", "LAB-07"},
      {"LAB 07", "LAB%2007"},
      {"a+b/c=d&e?f:g", "a%2Bb/c=d&e?f:g"},
      {"*<>#%\"{}|\\^[]`", "%2A%3C%3E%23%25%22%7B%7D%7C%5C%5E%5B%5D%60"},
      {"\xC3\x84", "%C3%84"},  // UTF-8 bytes of a non-ASCII letter
      {std::string("\x1F\x7F~!$'()", 8), "%1F\x7F~!$'()"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeUrlPart(c.in), c.out) << c.in;
}

// Value is percent-decoded and RawValue keeps the text as sent. '+' stays a plus sign rather than
// a space, so "ab+c%2B" gives "ab+c+". The trailing '&' adds no parameter, repeated names keep
// their order, and a broken escape fails the whole query.
TEST(LabsimWire, ParseQueryKeepsOrderRawValuesAndPlusSigns) {
  const auto params = ParseQuery("hostname=LAB%2007&mac=00:1A&mac=00:1B&tok=ab+c%2B&");
  ASSERT_TRUE(params);
  ASSERT_EQ(params->size(), 4u);
  EXPECT_EQ((*params)[0].Value, "LAB 07");
  EXPECT_EQ((*params)[0].RawValue, "LAB%2007");
  EXPECT_EQ(ParamValues(*params, "mac"), (std::vector<std::string>{"00:1A", "00:1B"}));
  EXPECT_EQ(ParamValue(*params, "tok"), "ab+c+");
  EXPECT_FALSE(ParamValue(*params, "nochange"));
  for (const char* bad : {"a=%2", "a=%G1", "a=%"}) EXPECT_FALSE(ParseQuery(bad)) << bad;
}

class LabsimToken : public ::testing::Test {
 protected:
  TBytes secret = SecretFromPassword("lab secret");
  // A register_me token as the station builds it, before URL encoding.
  std::string Token(std::string_view nonce, const TBytes& key) {
    return TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes(nonce), key));
  }
};

TEST_F(LabsimToken, SecretIsTheDecodedPasswordHash) {
  // The station keeps Base64(MD5(password)); labsim derives the same 16 bytes.
  EXPECT_EQ(TBase64::EncodeBase64(SecretFromPassword("abc")), "kAHHuPzBC9QOgt10VAS/im==");
}

// Six- and ten-digit nonces decode; one digit, eleven digits, non-digits and empty text do not. A
// wrong key, a token missing its last four Base64 characters, and non-Base64 text are all refused.
TEST_F(LabsimToken, DecodesOnlyNoncesSealedWithTheSecret) {
  EXPECT_EQ(DecodeToken(Token("417209", secret), secret), "417209");
  EXPECT_EQ(DecodeToken(Token("6553465534", secret), secret), "6553465534");
  EXPECT_FALSE(DecodeToken(Token("417209", SecretFromPassword("other")), secret));
  for (const char* nonce : {"7", "65534655341", "12a4", ""}) {
    EXPECT_FALSE(DecodeToken(Token(nonce, secret), secret)) << nonce;
  }
  const std::string good = Token("417209", secret);
  EXPECT_FALSE(DecodeToken(good.substr(0, good.size() - 4), secret));  // a block short
  EXPECT_FALSE(DecodeToken("not*base64!", secret));
  EXPECT_FALSE(DecodeToken("", secret));
}

TEST_F(LabsimToken, SealedTextNeedsTheRightKey) {
  const TBytes key = ToBytes("0123456789abcdef");
  const std::string sealed = TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes("LAB-07"), key));
  EXPECT_EQ(DecodeSealed(sealed, key), "LAB-07");
  // With the wrong key, the result is not the sealed text.
  EXPECT_NE(DecodeSealed(sealed, ToBytes("fedcba9876543210")), "LAB-07");
}

// 32 hex characters map to 16 bytes in order; lower case is accepted and the text comes back in
// upper case. 31 or 33 characters, a non-hex digit, or empty text are refused.
TEST(LabsimWire, PacketIdTextRoundTrip) {
  const std::string text = "0123456789ABCDEF0011223344556677";
  const auto id = ParsePacketId(text);
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x01);
  EXPECT_EQ((*id)[15], 0x77);
  EXPECT_EQ(PacketIdText(*id), text);
  EXPECT_EQ(PacketIdText(*ParsePacketId("0123456789abcdef0011223344556677")), text);
  for (const char* bad : {"", "0123456789ABCDEF001122334455667", "0123456789ABCDEF00112233445566778",
                          "0123456789ABCDEF001122334455667G"}) {
    EXPECT_FALSE(ParsePacketId(bad)) << bad;
  }
}

TEST(LabsimWire, NoChangeMessageCarriesThreeLowBytesMostSignificantFirst) {
  const auto id = *ParsePacketId("000102030405060708090A0B0C0D0E0F");
  // 0x01ABCDEF keeps only AB CD EF, so parsing gives back 0xABCDEF rather than the value passed
  // in.
  const TBytes message = MakeNoChangeMessage(id, 0x01ABCDEF);
  ASSERT_EQ(message.size(), 19u);
  EXPECT_EQ(message[16], 0xAB);
  EXPECT_EQ(message[17], 0xCD);
  EXPECT_EQ(message[18], 0xEF);
  const auto parsed = ParseNoChangeMessage(message);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Id, id);
  EXPECT_EQ(parsed->Code, 0xABCDEFu);
  // Only a 19-byte message parses as a no-change message.
  for (std::size_t size : {0u, 17u, 18u, 20u, 32u}) EXPECT_FALSE(ParseNoChangeMessage(TBytes(size, 1))) << size;
}

TEST(LabsimWire, ShortAnswerIsIdThenCode) {
  const auto id = *ParsePacketId("FFEEDDCCBBAA99887766554433221100");
  // 16 id bytes and then the code, 17 bytes in all; a 19-byte no-change message is not a short
  // answer.
  const TBytes answer = MakeShortAnswer(id, kNoChange);
  ASSERT_EQ(answer.size(), 17u);
  EXPECT_EQ(answer[0], 0xFF);
  EXPECT_EQ(answer[16], 0xF2);
  EXPECT_EQ(ParseShortAnswer(answer)->Code, 0xF2);
  EXPECT_FALSE(ParseShortAnswer(TBytes(19, 0)));
}

TEST(LabsimWire, VersionsCompareAsTexts) {
  EXPECT_TRUE(VersionAtLeast("2.5", "2.2"));
  EXPECT_TRUE(VersionAtLeast("2.2", "2.2"));
  // The texts are compared character by character: at the third character '1' sorts before '2', so
  // "2.10" ranks below "2.2".
  EXPECT_FALSE(VersionAtLeast("2.10", "2.2"));
  EXPECT_FALSE(VersionAtLeast("1.0", "2.2"));
}

TEST(LabsimWire, CodesInTheFormsAScenarioUses) {
  // Accepted forms are "0x" with hex, bare hex in either case, and decimal ("242" is 0xF2); values
  // above 255 and empty or non-numeric text are refused.
  EXPECT_EQ(ParseCode("0xF1"), 0xF1);
  EXPECT_EQ(ParseCode("F3"), 0xF3);
  EXPECT_EQ(ParseCode("f0"), 0xF0);
  EXPECT_EQ(ParseCode("242"), 0xF2);
  for (const char* bad : {"", "0x", "256", "0x100", "G1", "xyz"}) EXPECT_FALSE(ParseCode(bad)) << bad;
  EXPECT_EQ(CodeText(0xF2), "0xF2");
}

TEST(LabsimWire, MacTexts) {
  // Only six upper-case hex pairs separated by colons are accepted.
  EXPECT_TRUE(IsMacText("00:1A:2B:3C:4D:5E"));
  for (const char* bad : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "00:1A:2B:3C:4D", ""}) {
    EXPECT_FALSE(IsMacText(bad)) << bad;
  }
}

TEST(LabsimScenario, ReadsEveryField) {
  // Settings keep file order: numbers and booleans become text, null becomes empty text, and an
  // object becomes attributes in order. Hostname matching ignores case ("lab-09" bans LAB-09). A
  // station's own settings replace matching names in place and append the rest, giving six.
  // force_codes takes strings or numbers (243 is 0xF3).
  const auto s = ParseScenario(R"({
    "version": "2.2", "lock_status": "locked",
    "settings": {"i_am_alive_period": 2000, "adv_use_ws": true, "login_s_m": "Hi", "inactivity_time": null,
                 "chtl": {"enabled": "ldap", "width": 40}},
    "apps": {"app_cache": {"modifytime": "m1", "applications": [
               {"id": 7, "path": "*/gimp"},
               {"id": 8, "app": [{"path": "a"}, {"path": "b", "name": "B"}]}]},
             "restrict": [8]},
    "lock_states": [{"hostname": "TS1", "lock_status": "locked"}],
    "app_ctrl_states": [{"hostname": "TS1", "session_id": 3, "restrict": [7]}],
    "extra_control_state": "<banners/><update id='1'/>",
    "use_nochange": false, "acknowledge_events": false, "accept_unknown_stations": false,
    "banned": ["lab-09"],
    "stations": {"lab-07": {"lock_status": "halflocked", "settings": {"adv_use_ws": false, "room_name": "R2"}}},
    "force_codes": {"register": "0xF1", "state": 243},
    "websocket": {"answer": "wrong_id", "reject_upgrade": true},
    "directory": {"rooms": [{"id": "r1", "name": "Room 1", "d_id": 4}]},
    "add_ws": {"result": "failure", "error": "full"},
    "check_user_answer": "<r/>", "autologon_info": "<a/>"
  })");
  EXPECT_EQ(s.Version, "2.2");
  ASSERT_EQ(s.Settings.size(), 5u);
  EXPECT_EQ(s.Settings[0].Text, "2000");
  EXPECT_EQ(s.Settings[1].Text, "true");
  EXPECT_EQ(s.Settings[3].Text, "");
  EXPECT_EQ(s.Settings[4].Attributes,
            (std::vector<std::pair<std::string, std::string>>{{"enabled", "ldap"}, {"width", "40"}}));
  ASSERT_TRUE(s.Apps && s.Apps->AppCache);
  EXPECT_EQ((*s.Apps->AppCache)[0].Alternatives[0].Path, "*/gimp");
  EXPECT_EQ((*s.Apps->AppCache)[0].Alternatives[0].Company, "*");
  EXPECT_EQ((*s.Apps->AppCache)[1].Alternatives.size(), 2u);
  EXPECT_TRUE(s.IsBanned("LAB-09"));
  EXPECT_FALSE(s.IsBanned("LAB-07"));
  EXPECT_FALSE(s.IsListed("LAB-01"));
  EXPECT_TRUE(s.IsListed("Lab-07"));
  EXPECT_EQ(s.LockStatusFor("LAB-07"), "halflocked");
  EXPECT_EQ(s.LockStatusFor("LAB-01"), "locked");
  const auto merged = s.SettingsFor("LAB-07");
  ASSERT_EQ(merged.size(), 6u);
  EXPECT_EQ(merged[1].Text, "false");  // replaced in place
  EXPECT_EQ(merged[5].Name, "room_name");
  EXPECT_EQ(s.ForcedCode("register"), 0xF1);
  EXPECT_EQ(s.ForcedCode("state"), 0xF3);
  EXPECT_FALSE(s.ForcedCode("test"));
  EXPECT_EQ(s.WsAnswer, TWsAnswerMode::WrongId);
  EXPECT_EQ(s.Rooms[0].DepartmentId, 4);
  EXPECT_FALSE(s.AddWsSuccess);
}

TEST(LabsimScenario, RefusesWhatItCannotUse) {
  // Refused inputs include an unknown key, wrong types, a communicate_password setting, a setting
  // name with a space, a fractional number, unbalanced XML, a code above 255, an unknown force
  // key, answer mode or add_ws result, an app without an id, and restrict ids given as strings.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"lock_statuss": "locked"})",
      R"({"lock_status": 2})",
      R"({"settings": {"communicate_password": "AAAA"}})",
      R"({"settings": {"bad name": 1}})",
      R"({"settings": {"x": 1.5}})",
      R"({"extra_control_state": "<a><b></a>"})",
      R"({"force_codes": {"state": "0x1F0"}})",
      R"({"force_codes": {"ping": "0xF1"}})",
      R"({"websocket": {"answer": "late"}})",
      R"({"apps": {"app_cache": {"applications": [{"path": "no id"}]}}})",
      R"({"apps": {"restrict": ["7"]}})",
      R"({"add_ws": {"result": "maybe"}})",
  };
  for (const char* text : bad) EXPECT_THROW(ParseScenario(text), EScenarioError) << text;
}

TEST(LabsimScenario, FileIsReReadWhenItChangesAndABadChangeKeepsTheLastGood) {
  TempRoot root;
  const std::string path = root / "scenario.json";
  root.WriteFile("scenario.json", R"({"lock_status": "unlocked"})");
  // Load reads the file up front; each Current call rereads it when it has changed and sets
  // reloaded. A bad change keeps the last good scenario and reports its error once. A missing file
  // throws from Load, while an empty path gives the defaults, whose version is "2.5".
  TScenarioSource source(path);
  source.Load();
  EXPECT_EQ(source.Current()->LockStatus, "unlocked");

  root.WriteFile("scenario.json", R"({"lock_status": "locked"})");
  bool reloaded = false;
  EXPECT_EQ(source.Current(nullptr, &reloaded)->LockStatus, "locked");
  EXPECT_TRUE(reloaded);

  root.WriteFile("scenario.json", R"({"lock_status": )");
  std::string error;
  EXPECT_EQ(source.Current(&error)->LockStatus, "locked");
  EXPECT_NE(error.find("not JSON"), std::string::npos) << error;
  error.clear();
  source.Current(&error);
  EXPECT_EQ(error, "");  // reported once per change

  TScenarioSource missing(root / "none.json");
  EXPECT_THROW(missing.Load(), EScenarioError);
  TScenarioSource defaults("");
  defaults.Load();
  EXPECT_EQ(defaults.Current()->Version, "2.5");
}

}  // namespace
}  // namespace kestrum::labsim
