/*
 * Tests the local link's message layer: the body cipher (AES-128-ECB with PKCS#7 under the key as
 * given), fresh link and message keys, the exact XML text of every command, request and answer,
 * and the readers that take values back out of such XML. The cipher is checked against fixed
 * answers and against the openssl tool. The seal tests build sealed commands with SealCommand and
 * feed them, in order, to one TCommandCounter. That counter opens each command, checks its MAC,
 * and refuses any counter that is not above the last one it accepted or above the floor that
 * RaiseFloor set.
 */
#include "common/local_link.h"

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_root.h"

namespace kestrum::locallink {
namespace {

// Reads two hex digits per byte; the `i + 1 < size` bound stops at the last full pair, so an odd
// trailing digit is dropped rather than read past the end.
TBytes Hex(std::string_view hex) {
  TBytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Sixteen bytes, a 128-bit key, fixed so that the cipher texts below can be reproduced.
const TBytes kKey = Hex("000102030405060708090a0b0c0d0e0f");

// Each case is checked both ways, and DecryptBody is called with both TBytes and a string holding
// the same bytes.
TEST(LocalLinkCipher, KnownAnswers) {
  struct Case {
    std::string plain;
    std::string cipherHex;
  };
  // Computed with the openssl tool: AES-128-ECB, PKCS#7, the key as it is.
  const Case cases[] = {
      {"<response result=\"true\" key=\"5\"/>",
       "97623a6a8cf40461c807e636b2c46b920902e5e8c2522b1800db58d94ce7dae2cf10f3a25d2bc8613e2e7661265f1b34"},
      {"sixteen bytes!!!", "1af4738f9c378fcc205ba79ad256bb4c954f64f2e4e86e9eee82d20216684899"},
  };
  for (const Case& c : cases) {
    const TBytes cipher = EncryptBody(kKey, c.plain);
    EXPECT_EQ(cipher, Hex(c.cipherHex)) << c.plain;
    EXPECT_EQ(DecryptBody(kKey, cipher), c.plain);
    EXPECT_EQ(DecryptBody(kKey, BytesToString(cipher)), c.plain);
  }
  // A 16-byte text fills one block exactly, so PKCS#7 adds a whole block of padding: 16 + 16 = 32
  // bytes.
  EXPECT_EQ(EncryptBody(kKey, "sixteen bytes!!!").size(), 32u);
}

// The cases include the empty string, whose cipher text is a single padding block, and multi-byte
// UTF-8, so text is treated as bytes on both sides.
TEST(LocalLinkCipher, AgreesWithOpensslForRandomKeysAndEveryCommand) {
  testing::TempRoot root;
  const TBytes key = NewLinkKey();
  // The range constructor copies every key byte, zero bytes included, so the helper gets the raw
  // key as a string.
  const std::string password(key.begin(), key.end());
  for (const std::string& text : {GetStatusRequest(17171, 2, 77), LogoutCommand(9), std::string(),
                                  std::string("\xc3\xa9t\xc3\xa9 \xe2\x82\xac")}) {
    const auto reference = testing::OpensslEncrypt(text, password, root.Path());
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(BytesToString(EncryptBody(key, text)), *reference) << text;
    EXPECT_EQ(DecryptBody(key, *reference), text);
  }
}

TEST(LocalLinkCipher, BadBodiesRaiseLinkError) {
  const TBytes good = EncryptBody(kKey, "<command name=\"logout\" key=\"1\"></command>");
  TBytes wrongKey = kKey;
  // Only the last key byte differs, yet decrypting `good` with this key must still be refused.
  wrongKey[15] ^= 0x55;
  struct Case {
    const char* what;
    TBytes key;
    TBytes body;
  };
  // "truncated by a byte" leaves a length that is not a multiple of 16. "plain text" is exactly 32
  // bytes, so it is block-aligned but is not cipher text. "not UTF-8" is encrypted through TCrypto
  // directly, so its padding is valid and only the decoded text is wrong.
  const Case cases[] = {
      {"wrong key", wrongKey, good},
      {"empty body", kKey, {}},
      {"truncated by a byte", kKey, TBytes(good.begin(), good.end() - 1)},
      {"last block cut off", kKey, TBytes(good.begin(), good.end() - 16)},
      {"plain text", kKey, ToBytes("<command name=\"logout\"/>xxxxxxxx")},
      {"not UTF-8", kKey, TCrypto::Encrypt(ToBytes("<a>\xff\xfe</a>"), kKey)},
      {"short key", TBytes(kKey.begin(), kKey.begin() + 8), good},
      {"no key", {}, good},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(DecryptBody(c.key, c.body), ELinkError) << c.what;
  }
  // Nothing is encrypted under a key that the cipher would have to fill up.
  EXPECT_THROW(EncryptBody({}, "x"), ELinkError);
  // 17 bytes is refused just as 0 bytes is, so a key that is too long is not cut down either.
  EXPECT_THROW(EncryptBody(TBytes(17, 1), "x"), ELinkError);
}

TEST(LocalLinkKeys, FreshEachTimeAndInRange) {
  const TBytes a = NewLinkKey();
  const TBytes b = NewLinkKey();
  EXPECT_EQ(a.size(), kLinkKeySize);
  EXPECT_NE(a, b);
  std::set<std::uint32_t> seen;
  // Fifty draws, each within kMaxMessageKey. Requiring more than 40 distinct values tolerates a
  // few chance repeats but fails for a constant or a tiny range.
  for (int i = 0; i < 50; ++i) {
    const std::uint32_t key = NewMessageKey();
    EXPECT_LE(key, kMaxMessageKey);
    seen.insert(key);
  }
  EXPECT_GT(seen.size(), 40u);
}

// Element text is escaped (&lt;, &gt;, &amp;), but a double quote inside element text stays raw.
// An empty message id leaves out <id>, while cancel_message keeps an empty <id>. A null banners
// node gives <banners/>. set_lock_status writes the enum's name. A true login status is written as
// -1 and false as 0. get_screenshot carries its key as a child element, and the other commands
// carry it as an attribute.
TEST(LocalLinkTexts, CommandsAndRequestsHaveTheirExactShape) {
  pugi::xml_document banners;
  pugi::xml_node list = banners.append_child("banners");
  list.append_attribute("banner_update_time") = "12";
  list.append_child("banner").append_attribute("id") = "a1";
  list.append_child("banner").append_attribute("id") = "b2";
  struct Case {
    std::string actual;
    std::string expected;
  };
  const Case cases[] = {
      {GetScreenshotCommand(800, 600, true, "Lab <7>", 42),
       "<command name=\"get_screenshot\"><width>800</width><height>600</height><nat_res>true</nat_res>"
       "<stamp>Lab &lt;7&gt;</stamp><key>42</key></command>"},
      {GetScreenshotCommand(1, 2, false, "", 0),
       "<command name=\"get_screenshot\"><width>1</width><height>2</height><nat_res>false</nat_res>"
       "<stamp></stamp><key>0</key></command>"},
      {SendMessageCommand("Fire & drill", "Notice", 45000.5, "m-1"),
       "<command name=\"send_message\"><message>Fire &amp; drill</message><title>Notice</title>"
       "<expires>45000.5</expires><id>m-1</id></command>"},
      {SendMessageCommand("Hi", "T", 0, ""),
       "<command name=\"send_message\"><message>Hi</message><title>T</title><expires>0</expires></command>"},
      {CancelMessageCommand("m-1"), "<command name=\"cancel_message\"><id>m-1</id></command>"},
      {CancelMessageCommand(""), "<command name=\"cancel_message\"><id></id></command>"},
      {SendBannersCommand(list),
       "<command name=\"send_banners\"><banners><banner id=\"a1\"/><banner id=\"b2\"/></banners></command>"},
      {SendBannersCommand(pugi::xml_node()), "<command name=\"send_banners\"><banners/></command>"},
      {SetLockStatusCommand(lsHalflocked, 7),
       "<command name=\"set_lock_status\" key=\"7\"><lock_status>lsHalflocked</lock_status></command>"},
      {SetLockStatusCommand(lsLocked, 2097151),
       "<command name=\"set_lock_status\" key=\"2097151\"><lock_status>lsLocked</lock_status></command>"},
      {SetLoginStatusCommand(true, 1),
       "<command name=\"set_login_status\" key=\"1\"><set_login_status>-1</set_login_status></command>"},
      {SetSLUserCheckedCommand(false, 3),
       "<command name=\"set_sl_user_checked\" key=\"3\"><set_sl_user_checked>0</set_sl_user_checked></command>"},
      {LogoutCommand(11), "<command name=\"logout\" key=\"11\"></command>"},
      {SetSettingsCommand("<settings><room_name>R1</room_name></settings>", {{"loglevel", "4"}}, 8),
       "<command name=\"set_settings\" key=\"8\"><settings><room_name>R1</room_name></settings>"
       "<ui_switches><switch name=\"loglevel\">4</switch></ui_switches></command>"},
      {UIResponse(true, 5), "<response result=\"true\" key=\"5\"/>"},
      {UIResponse(false, 0), "<response result=\"false\" key=\"0\"/>"},
      {GetStatusRequest(17172, 3, 99),
       "<command name=\"get_status\" key=\"99\"><port>17172</port><session_id>3</session_id></command>"},
      {AdminUnlockRequest(3, "p<w>\"d", 4),
       "<command name=\"admin_unlock\" key=\"4\" session_id=\"3\"><password>p&lt;w&gt;\"d</password></command>"},
      {UnlockSLRequest(1000001, "", 6),
       "<command name=\"unlock_sl\" key=\"6\" session_id=\"1000001\"><password></password></command>"},
      {CheckLoginRequest("alice", "s&cret", true, {{"room", "R1"}, {"seat", "4"}}, 12),
       "<command name=\"check_login\" key=\"12\"><username>alice</username><password>s&amp;cret</password>"
       "<ma>true</ma><param name=\"room\">R1</param><param name=\"seat\">4</param></command>"},
      {CheckLoginRequest("bob", "x", false, {}, 0),
       "<command name=\"check_login\" key=\"0\"><username>bob</username><password>x</password><ma>false</ma>"
       "</command>"},
      {ProcessLoginRequest("alice", 60, -1, true, {{"a", "b"}}, 13),
       "<command name=\"process_login\" key=\"13\"><username>alice</username><session_limit>60</session_limit>"
       "<alert_interval>-1</alert_interval><hide_timer>true</hide_timer><param name=\"a\">b</param></command>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
  EXPECT_EQ(std::string(kFalseAnswer), "<response result=\"false\" key=\"2097152\"/>");
  // The link URL always points at the loopback address and ends with a slash.
  EXPECT_EQ(LinkUrl(8087), "http://127.0.0.1:8087/");
}

// Unlike set_lock_status, the answer writes the lock status as a number (lsLocked gives 2).
// password_hash is removed from the settings, and the banner_update_time attribute is dropped from
// <banners>. A counter at the uint64 maximum survives the text round trip.
TEST(LocalLinkTexts, StatusAnswerCarriesEverythingButTheSecret) {
  TStatusAnswer answer;
  answer.Hostname = "LAB-07";
  answer.LockStatus = lsLocked;
  answer.LoginStatus = true;
  answer.CustomAuth = false;
  answer.EnableSL = true;
  answer.SLUserChecked = false;
  answer.SettingsXml = "<settings><password_hash>c2VjcmV0</password_hash><room_name>R1</room_name></settings>";
  answer.BannersXml = "<banners banner_update_time=\"3\"><banner id=\"x\"/></banners>";
  answer.UISwitches = {{"loglevel", "6"}, {"MaxFileLogSize", "2"}};
  answer.CommandCounter = 18446744073709551615u;
  answer.LogonTime = 1765700000;
  answer.MultiSession = true;
  const std::string text = StatusAnswer(answer, 21);
  EXPECT_EQ(text,
            "<response key=\"21\"><hostname>LAB-07</hostname><lock_status>2</lock_status>"
            "<login_status>true</login_status><custom_auth>false</custom_auth><enable_sl>true</enable_sl>"
            "<sl_user_checked>false</sl_user_checked><settings><room_name>R1</room_name></settings>"
            "<banners><banner id=\"x\"/></banners><ui_switches><switch name=\"loglevel\">6</switch>"
            "<switch name=\"MaxFileLogSize\">2</switch></ui_switches>"
            "<command_counter>18446744073709551615</command_counter><logon_time>1765700000</logon_time>"
            "<multi_session>true</multi_session></response>");
  pugi::xml_document document;
  EXPECT_EQ(ReadCommandCounter(ParseLinkXml(text, document)), answer.CommandCounter);
  EXPECT_EQ(ReadLogonTime(ParseLinkXml(text, document)), answer.LogonTime);
  // An older or odd answer: the logon time is unknown, never a failure.
  for (const char* odd : {"<response/>", "<response><logon_time>-5</logon_time></response>",
                          "<response><logon_time>soon</logon_time></response>"}) {
    EXPECT_EQ(ReadLogonTime(ParseLinkXml(odd, document)), 0) << odd;
  }
  // The settings command also strips password_hash. The emptied settings become <settings/>, and
  // no switches become <ui_switches/>.
  EXPECT_EQ(SetSettingsCommand("<settings><password_hash>x</password_hash></settings>", {}, 1),
            "<command name=\"set_settings\" key=\"1\"><settings/><ui_switches/></command>");

  // Empty parts still give the elements a UI module must find.
  EXPECT_NE(StatusAnswer(TStatusAnswer{}, 0).find("<settings/><banners/><ui_switches/>"), std::string::npos);
  // A settings text that is not a settings element would make the answer unreadable.
  TStatusAnswer bad;
  // An unclosed settings element, or a root that is not <settings>, makes both builders throw
  // rather than emit broken XML.
  bad.SettingsXml = "<settings><room_name>";
  EXPECT_THROW(StatusAnswer(bad, 0), ELinkError);
  EXPECT_THROW(SetSettingsCommand("<other/>", {}, 0), ELinkError);
}

// Only <switch> children count, in document order. <other/> is skipped, and an empty switch reads
// as "".
TEST(LocalLinkTexts, SwitchesReadBackAndUnknownChildrenAreSkipped) {
  pugi::xml_document document;
  const pugi::xml_node root = ParseLinkXml(
      "<response><ui_switches><switch name=\"loglevel\">3</switch><other/>"
      "<switch name=\"MaxFileLogSize\"></switch></ui_switches></response>",
      document);
  const auto switches = ReadUISwitches(root);
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0].Name, "loglevel");
  EXPECT_EQ(switches[0].Value, "3");
  EXPECT_EQ(switches[1].Name, "MaxFileLogSize");
  EXPECT_EQ(switches[1].Value, "");
  // child("none") is a null node, and reading switches from it gives an empty list, not an error.
  EXPECT_TRUE(ReadUISwitches(RequiredChild(root, "ui_switches").child("none")).empty());
}

TEST(LocalLinkXml, MalformedTextsAndMissingChildrenRaiseLinkError) {
  // Empty, whitespace-only, unclosed and mismatched texts all fail to parse.
  for (const char* text : {"", "not xml", "<command name=\"x\">", "<a></b>", "   "}) {
    pugi::xml_document document;
    EXPECT_THROW(ParseLinkXml(text, document), ELinkError) << text;
  }
  pugi::xml_document document;
  const pugi::xml_node root = ParseLinkXml("<command name=\"x\"><a>1</a></command>", document);
  EXPECT_EQ(std::string(RequiredChild(root, "a").text().get()), "1");
  EXPECT_THROW(RequiredChild(root, "b"), ELinkError);
  // ReadLinkInt ignores surrounding spaces but refuses trailing characters.
  EXPECT_EQ(ReadLinkInt(" 42 "), 42);
  EXPECT_THROW(ReadLinkInt("4x"), ELinkError);
}

// "true" and "false" are matched in any letter case. An integer counts as true when non-zero, even
// one too large for any integer type, and as false when zero, "-0" included. Surrounding spaces
// are ignored. Anything else has no value, and ReadLinkBool throws for exactly those texts.
TEST(LocalLinkBooleans, LenientConversion) {
  struct Case {
    const char* text;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {"true", true},
      {"TRUE", true},
      {"True", true},
      {"false", false},
      {"FaLsE", false},
      {"-1", true},
      {"0", false},
      {"1", true},
      {"42", true},
      {"-0", false},
      {" true ", true},
      {"99999999999999999999", true},
      {"00000000000000000000", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"1.5", std::nullopt},
      {"-", std::nullopt},
      {"t", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLinkBool(c.text), c.expected) << '"' << c.text << '"';
    if (c.expected) {
      EXPECT_EQ(ReadLinkBool(c.text), *c.expected);
    } else {
      EXPECT_THROW(ReadLinkBool(c.text), ELinkError);
    }
  }
}

// Lower-case, two digits per byte, to compare a MAC against a written hex string.
std::string HexOf(const TBytes& ABytes) {
  std::string hex;
  for (const std::uint8_t byte : ABytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

TEST(LocalLinkSeal, CounterCipherTextAndHmacInThatOrder) {
  // RFC 4231, test case 2: the MAC is the standard one.
  EXPECT_EQ(HexOf(TCrypto::HmacSha256(ToBytes("Jefe"), ToBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::string text = SetLockStatusCommand(lsUnlocked, 7);
  // The sealed body is the 8-byte counter, then EncryptBody's cipher text, then a 32-byte MAC, so
  // its length is over 8 + 32.
  const TBytes sealed = SealCommand(kKey, 0x0102030405060708u, text);
  ASSERT_GT(sealed.size(), 8u + 32u);
  // The counter is written most significant byte first: 0x0102030405060708 gives the bytes 01
  // through 08 in order.
  EXPECT_EQ(TBytes(sealed.begin(), sealed.begin() + 8), Hex("0102030405060708"));
  EXPECT_EQ(TBytes(sealed.begin() + 8, sealed.end() - 32), EncryptBody(kKey, text));
  // Keyed with a key of its own, derived from the link key.
  const TBytes sealKey = TCrypto::HmacSha256(kKey, ToBytes("Kestrum Guard local link command seal"));
  // The MAC covers the counter and the cipher text together, so neither part can be swapped alone.
  EXPECT_EQ(TBytes(sealed.end() - 32, sealed.end()),
            TCrypto::HmacSha256(sealKey, TBytes(sealed.begin(), sealed.end() - 32)));
  // A MAC keyed with the link key itself must not match.
  EXPECT_NE(TBytes(sealed.end() - 32, sealed.end()), TCrypto::HmacSha256(kKey, TBytes(sealed.begin(), sealed.end() - 32)));
  const TOpenedCommand opened = OpenCommand(kKey, BytesToString(sealed));
  EXPECT_EQ(opened.Counter, 0x0102030405060708u);
  EXPECT_EQ(opened.Text, text);
}

// What a student could make of recorded commands: each is refused, and a
// refused one leaves the counter where it was.
TEST(LocalLinkSeal, ReplayedReorderedAndSplicedCommandsAreRefused) {
  const TBytes otherKey = NewLinkKey();
  // Seals under kKey unless another key is passed.
  const auto seal = [&](std::uint64_t ACounter, const std::string& AText, const TBytes& AKey = kKey) {
    return BytesToString(SealCommand(AKey, ACounter, AText));
  };
  // Two texts of the same length: whole blocks of one fit into the other.
  const std::string unlock = SetLockStatusCommand(lsUnlocked, 11111);
  const std::string lock = SetLockStatusCommand(lsLocked, 2222222);
  ASSERT_EQ(unlock.size(), lock.size());
  const std::string first = seal(1, lock);
  const std::string second = seal(2, unlock);
  const std::string third = seal(3, lock);
  // A block of the first command's cipher text (its key) in the second's.
  std::string spliced = second;
  // Offset 40 is the 8 counter bytes plus two 16-byte blocks, so this swaps in the third cipher
  // block of `first`.
  spliced.replace(8 + 32, 16, first.substr(8 + 32, 16));
  ASSERT_NE(spliced, second);
  // The second's cipher text with the third's counter, and so its MAC's counter.
  std::string recounted = second;
  recounted.replace(0, 8, third.substr(0, 8));
  // One block of another command appended before the MAC.
  std::string extended = second.substr(0, second.size() - 32) + first.substr(8, 16) + second.substr(second.size() - 32);
  std::string flipped = third;
  // Flips the lowest bit of the MAC's last byte.
  flipped[flipped.size() - 1] ^= 1;

  struct Case {
    const char* what;
    std::string body;
    bool accepted;
  };
  // In this order, against one receiver that started with the service at 0.
  const Case cases[] = {
      {"the first", first, true},
      {"the first again", first, false},
      {"blocks of the first in the second", spliced, false},
      {"the second's text under the third's counter", recounted, false},
      {"the second with a block more", extended, false},
      {"the third with its MAC changed", flipped, false},
      {"the third", third, true},
      {"the second after the third", second, false},
      {"a counter far ahead under another key", seal(100, unlock, otherKey), false},
      {"no seal at all", BytesToString(EncryptBody(kKey, unlock)), false},
      {"shorter than a seal", third.substr(0, 39), false},
      {"empty", "", false},
      {"the fourth", seal(4, unlock), true},
      {"the tenth (a gap is no harm)", seal(10, lock), true},
      {"the ninth", seal(9, unlock), false},
  };
  TCommandCounter counter;
  for (const Case& c : cases) {
    // Recorded before each case, so a refused command can be shown to leave the counter unchanged.
    const std::uint64_t before = counter.Last();
    if (c.accepted) {
      EXPECT_NO_THROW(counter.Accept(kKey, c.body)) << c.what;
    } else {
      EXPECT_THROW(counter.Accept(kKey, c.body), ERefusedCommand) << c.what;
      EXPECT_EQ(counter.Last(), before) << c.what;
    }
  }
  // The last accepted counter, from "the tenth".
  EXPECT_EQ(counter.Last(), 10u);
}

// After RaiseFloor(41), counter 41 itself is refused because the floor is inclusive. A later
// RaiseFloor(3) keeps 41. Counter 42 is accepted, and Accept returns the opened text.
TEST(LocalLinkSeal, ARestartedReceiverTakesNothingAtOrBelowTheServicesCounter) {
  const std::string old = BytesToString(SealCommand(kKey, 41, LogoutCommand(1)));
  TCommandCounter restarted;
  restarted.RaiseFloor(41);
  EXPECT_THROW(restarted.Accept(kKey, old), ERefusedCommand);
  // A lower floor later (a status asked again) lowers nothing.
  restarted.RaiseFloor(3);
  EXPECT_EQ(restarted.Last(), 41u);
  EXPECT_EQ(restarted.Accept(kKey, BytesToString(SealCommand(kKey, 42, LogoutCommand(2)))), LogoutCommand(2));

  pugi::xml_document document;
  // A response without a counter reads as 0. A negative value, a non-number and 2^64 (one past the
  // uint64 maximum) all throw.
  EXPECT_EQ(ReadCommandCounter(ParseLinkXml("<response/>", document)), 0u);
  for (const char* bad : {"<response><command_counter>-1</command_counter></response>",
                          "<response><command_counter>x</command_counter></response>",
                          "<response><command_counter>18446744073709551616</command_counter></response>"}) {
    pugi::xml_document bad_document;
    EXPECT_THROW(ReadCommandCounter(ParseLinkXml(bad, bad_document)), ELinkError) << bad;
  }
}

TEST(LocalLinkStubPage, BadRequestPage) {
  // StubPage returns a reference to a fixed page, checked for its title, heading and 400 message.
  const std::string& page = StubPage();
  EXPECT_NE(page.find("<title>Bad request</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Bad request</h1>"), std::string::npos);
  EXPECT_NE(page.find("HTTP Error 400 - Request is badly formed."), std::string::npos);
}

}  // namespace
}  // namespace kestrum::locallink
