// labsim's protocol object driven directly, with a station emulated in the test:
// registration, state exchanges and no-change bookkeeping, the websocket
// messages, and the exchange log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <sstream>

#include "common/crypto.h"
#include "tests/support/temp_root.h"
#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {
namespace {

using testing::TempRoot;

// The station's side of one link, as far as these tests need it.
struct TStationEmu {
  std::string Host = "LAB-07";
  int Port = 8087;
  // Connection password, taken Base64-decoded from settings/communicate_password of the last
  // answer applied; SendState encrypts packets under it and FullAnswer and Response decrypt
  // answers with it.
  TBytes Password;
  // Code from control_state/nochange of the last answer applied; SendState sends it back as the
  // nochange query parameter only when asked to.
  std::string NoChange;
  // Echoed in settings_update_time of every packet, so the answer can tell whether the station
  // already holds the current settings.
  std::string SettingsTime;
  // While true, the next Packet carries listener_port; Packet clears it and Register sets it
  // again, so only the first packet after a registration has the port.
  bool First = true;

  // Builds an i_am_alive command as plain text; the id attribute appears only when one is given,
  // which the websocket packets need and the HTTP packets leave out.
  std::string Packet(const std::vector<int>& events = {}, const std::string& id = "") {
    std::string p = "<command version=\"1.0.0.1\"";
    if (!id.empty()) p += " id=\"" + id + "\"";
    p += "><name>i_am_alive</name><active_state>";
    // Only the first packet after registration names the port; the no-change and violation tests
    // depend on it being absent afterwards.
    if (First) p += "<listener_port>" + std::to_string(Port) + "</listener_port>";
    First = false;
    p += "<os_ver is64bit=\"true\" ms=\"false\" vdi=\"none\">6.1.0</os_ver><lock_status>unlocked</lock_status>"
         "<settings_update_time>" +
         SettingsTime +
         "</settings_update_time><sl_settings_update_time/>"
         "<banner_update_time/><app_cache_update_time/><login_state state=\"logoff\"/><applications_state/>"
         "</active_state>";
    // Each event id becomes an event element with the same client_time and an app_start child, so
    // only the ids differ between events.
    if (!events.empty()) {
      p += "<events>";
      for (int e : events) {
        p += "<event id=\"" + std::to_string(e) +
             "\" client_time=\"2024-01-01T10:00:00\">"
             "<app_start id=\"7\" user_id=\"0\"/></event>";
      }
      p += "</events>";
    }
    // The last digit of client_time is the event count modulo 10, e.g. Packet({1, 2}) ends in
    // 10:00:02, so packets with different event counts are not byte-identical.
    return p + "<client_time>2024-01-01T10:00:0" + std::to_string(events.size() % 10) + "</client_time></command>";
  }

  // Takes what the station keeps from an answer; answers its document.
  pugi::xml_document Apply(const std::string& text) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(text.c_str())) << text;
    const auto cs = doc.document_element().child("control_state");
    if (auto n = cs.child("nochange")) NoChange = n.text().get();
    if (auto t = cs.child("settings_update_time")) SettingsTime = t.text().get();
    if (auto p = cs.child("settings").child("communicate_password")) Password = TBase64::DecodeBase64(p.text().get());
    return doc;
  }
};

class LabsimProtocol : public ::testing::Test {
 protected:
  // Holds scenario.json; SetScenario rewrites it there at any point of a test.
  TempRoot root;
  TBytes secret = SecretFromPassword("lab secret");
  std::ostringstream logText;
  // Every request writes one JSON object per line into logText, which Log parses back line by
  // line.
  TExchangeLog log{logText};
  std::unique_ptr<TScenarioSource> scenarios;
  std::unique_ptr<TLabProtocol> protocol;

  // The scenario file must exist before the source is created and loaded. Tests later rewrite it
  // without calling Load again and expect the next request to follow the new text.
  void SetUp() override {
    SetScenario(R"({"settings": {"i_am_alive_period": 2000, "adv_use_ws": true}})");
    scenarios = std::make_unique<TScenarioSource>(root / "scenario.json");
    scenarios->Load();
    // The protocol serves under "/kestrum", so requests to "/kestrum/guard" reach it and other
    // paths under that prefix do not (see RoutingOutsideTheCatalogue).
    protocol = std::make_unique<TLabProtocol>(secret, "/kestrum", *scenarios, log);
  }

  void SetScenario(std::string_view text) { root.WriteFile("scenario.json", text); }

  // Encrypts the nonce under the key, then Base64-encodes and percent-encodes it, the form in
  // which register_me, test, give_station_register and add_ws carry their token.
  std::string Token(std::string_view nonce, const TBytes& key) {
    return EncodeUrlPart(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes(nonce), key)));
  }

  THttpAnswer Send(const std::string& method, const std::string& query, const std::string& body = "",
                   const std::string& version = "HTTP/1.0") {
    return protocol->HandleHttp({method, version, "/kestrum/guard", query, "127.0.0.1", body});
  }

  // Registers like the service does; the answer's text, decrypted with the nonce.
  std::string Register(TStationEmu& st) {
    // The nonce 417209 is sealed in the token under the shared secret and is also the key for the
    // answer, which the next lines decrypt with it.
    const auto answer = Send("GET", "register_me=" + Token("417209", secret) + "&f=13&platform=Win32NT&guard_port=" +
                                        std::to_string(st.Port) + "&hostname=" + st.Host + "&mac=00:1A:2B:3C:4D:5E");
    EXPECT_GT(answer.Body.size(), 1u);
    const auto text = DecryptText(ToBytes(answer.Body), ToBytes("417209"));
    EXPECT_TRUE(text);
    // Applying the answer gives the station its connection password and settings time before any
    // state packet is sent.
    st.Apply(text.value_or(""));
    // Reset after Apply so that the first packet sent after a registration carries listener_port
    // again.
    st.First = true;
    return text.value_or("");
  }

  THttpAnswer SendState(TStationEmu& st, const std::string& packet, bool withCode) {
    std::string query = "hostname=" + st.Host;
    // Without the code the protocol has nothing to compare, so the answer must be the full state.
    if (withCode) query += "&nochange=" + st.NoChange;
    // The query keeps a trailing "&" like the other requests, and the body is the packet encrypted
    // under the connection password.
    return Send("POST", query + "&", BytesToString(EncryptText(packet, st.Password)));
  }

  // The full answer's text; fails the test for a one-byte answer.
  std::string FullAnswer(TStationEmu& st, const THttpAnswer& answer) {
    // A one-byte body is a bare status code; CodeText names it in the failure message instead of
    // attempting decryption.
    EXPECT_GT(answer.Body.size(), 1u) << CodeText(static_cast<std::uint8_t>(answer.Body[0]));
    const auto text = DecryptText(ToBytes(answer.Body), st.Password);
    EXPECT_TRUE(text);
    // Applying the answer keeps NoChange and SettingsTime current for the next SendState.
    st.Apply(text.value_or(""));
    return text.value_or("");
  }

  std::vector<nlohmann::json> Log() {
    std::vector<nlohmann::json> entries;
    std::istringstream in(logText.str());
    for (std::string line; std::getline(in, line);) entries.push_back(nlohmann::json::parse(line));
    return entries;
  }
  // The last line belongs to the most recent request, since every request handled here appends
  // one.
  nlohmann::json LastLog() { return Log().back(); }
};

// Short answers are a body of exactly one byte, the code itself.
std::string Code(std::uint8_t c) { return std::string(1, static_cast<char>(c)); }

TEST_F(LabsimProtocol, RegistrationAnswerIsAControlStateUnderTheNonce) {
  TStationEmu st;
  const std::string text = Register(st);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str()));
  const auto rootNode = doc.document_element();
  EXPECT_STREQ(rootNode.attribute("version").value(), "2.5");
  EXPECT_STREQ(rootNode.child("control_state").child_value("lock_status"), "unlocked");
  EXPECT_STREQ(rootNode.child("control_state").child("settings").child_value("i_am_alive_period"), "2000");
  // The connection password handed out at registration is 16 bytes long.
  EXPECT_EQ(st.Password.size(), 16u);
  EXPECT_FALSE(st.SettingsTime.empty());

  const auto entry = LastLog();
  EXPECT_EQ(entry["kind"], "register");
  EXPECT_EQ(entry["station"], "LAB-07");
  // A clean exchange carries no "violations" key at all, rather than an empty list.
  EXPECT_EQ(entry.count("violations"), 0u) << entry.dump();

  // Every registration hands out a new connection password.
  const TBytes first = st.Password;
  Register(st);
  EXPECT_NE(st.Password, first);
}

TEST_F(LabsimProtocol, RegistrationRefusals) {
  SetScenario(R"({"accept_unknown_stations": false, "stations": {"LAB-07": {}}, "banned": ["LAB-66"]})");
  struct Case {
    std::string token, host;
    std::uint8_t code;
  } cases[] = {
      {Token("417209", SecretFromPassword("wrong")), "LAB-07", kDecryptFailed},
      {Token("41a209", secret), "LAB-07", kDecryptFailed},
      {Token("417209", secret), "LAB-66", kBanned},
      {Token("417209", secret), "LAB-99", kNotRecognized},
      {Token("417209", secret), "", kNotRecognized},
  };
  for (const auto& c : cases) {
    const auto answer =
        Send("GET", "register_me=" + c.token + "&f=13&platform=Win32NT&guard_port=8087&hostname=" + c.host + "&");
    // The host is streamed into the failure message so a failing case can be identified.
    EXPECT_EQ(answer.Body, Code(c.code)) << c.host;
  }
  // Station names are compared without case.
  EXPECT_GT(
      Send("GET", "register_me=" + Token("417209", secret) + "&f=13&platform=Win32NT&guard_port=8087&hostname=lab-07&")
          .Body.size(),
      1u);
}

TEST_F(LabsimProtocol, NoChangeOnlyWhileTheCodeAndTheScenarioHold) {
  TStationEmu st;
  Register(st);
  // The first full answer always carries a nochange code, but this packet still holds
  // listener_port.
  const std::string first = FullAnswer(st, SendState(st, st.Packet(), false));
  EXPECT_NE(first.find("<nochange>"), std::string::npos);
  // The first packet carried listener_port, so only the next one can be unchanged.
  FullAnswer(st, SendState(st, st.Packet(), false));
  const std::string code = st.NoChange;

  // An unchanged packet with the last code given gets the single kNoChange byte, logged as "0xF2".
  EXPECT_EQ(SendState(st, st.Packet(), true).Body, Code(kNoChange));
  EXPECT_EQ(LastLog()["answer_code"], "0xF2");
  EXPECT_EQ(LastLog().count("violations"), 0u) << LastLog().dump();

  // A code that labsim did not give last gets the full state.
  st.NoChange = "1";
  FullAnswer(st, SendState(st, st.Packet(), true));
  EXPECT_NE(st.NoChange, code);

  // Any change of the scenario ends the no-change run, even for an unchanged packet.
  SetScenario(R"({"lock_status": "locked", "settings": {"i_am_alive_period": 2000, "adv_use_ws": true}})");
  // The changed scenario forces the full state even though the code matches; the code in that
  // answer then allows a no-change answer on the next identical packet.
  const std::string locked = FullAnswer(st, SendState(st, st.Packet(), true));
  EXPECT_NE(locked.find("<lock_status>locked</lock_status>"), std::string::npos) << locked;
  EXPECT_EQ(SendState(st, st.Packet(), true).Body, Code(kNoChange));

  // With use_nochange false, the answer omits the nochange element entirely.
  SetScenario(R"({"use_nochange": false, "settings": {"i_am_alive_period": 2000, "adv_use_ws": true}})");
  const std::string without = FullAnswer(st, SendState(st, st.Packet(), true));
  EXPECT_EQ(without.find("<nochange>"), std::string::npos) << without;
}

TEST_F(LabsimProtocol, SettingsTravelAfterRegistrationAndWhenTheyChange) {
  TStationEmu st;
  Register(st);
  const std::string time = st.SettingsTime;
  // The first state answer after registration includes settings; the second omits them because the
  // packet now echoes the current settings time.
  EXPECT_NE(FullAnswer(st, SendState(st, st.Packet(), false)).find("<settings>"), std::string::npos);
  EXPECT_EQ(FullAnswer(st, SendState(st, st.Packet(), false)).find("<settings>"), std::string::npos);
  // The settings time stays the same while the scenario is unchanged.
  EXPECT_EQ(st.SettingsTime, time);

  // Changing a setting makes the next answer carry the settings again, even without a no-change
  // code.
  SetScenario(R"({"settings": {"i_am_alive_period": 5000, "adv_use_ws": true}})");
  const std::string changed = FullAnswer(st, SendState(st, st.Packet(), false));
  EXPECT_NE(changed.find("<i_am_alive_period>5000</i_am_alive_period>"), std::string::npos) << changed;
  // The logged answer masks the connection password as "***".
  EXPECT_NE(LastLog()["answer"].get<std::string>().find("<communicate_password>***</communicate_password>"),
            std::string::npos);
  EXPECT_EQ(LastLog().count("violations"), 0u) << LastLog().dump();
}

TEST_F(LabsimProtocol, EventsAreAcknowledgedUpToTheHighestReported) {
  TStationEmu st;
  Register(st);
  // The handshake's last element names the highest event id reported, here 2 for events 1 and 2.
  EXPECT_NE(FullAnswer(st, SendState(st, st.Packet({1, 2}), false)).find("<event_handshake><last>2</last>"),
            std::string::npos);
  EXPECT_EQ(LastLog()["event_ids"], nlohmann::json::array({1, 2}));
  // A new event defeats a no-change report.
  const std::string third = FullAnswer(st, SendState(st, st.Packet({3}), true));
  EXPECT_NE(third.find("<last>3</last>"), std::string::npos) << third;

  // With acknowledge_events false, the answer has no event_handshake even though new events were
  // reported.
  SetScenario(R"({"acknowledge_events": false, "settings": {"i_am_alive_period": 2000, "adv_use_ws": true}})");
  EXPECT_EQ(FullAnswer(st, SendState(st, st.Packet({3, 4}), false)).find("event_handshake"), std::string::npos);
}

TEST_F(LabsimProtocol, StateRequestErrorsGetTheProtocolsCodes) {
  TStationEmu st;
  Register(st);
  TStationEmu stranger;
  stranger.Host = "LAB-99";
  // The stranger knows the right password but never registered, so it is refused as a failed
  // decryption and logged as unknown.
  stranger.Password = st.Password;
  EXPECT_EQ(SendState(stranger, st.Packet(), false).Body, Code(kDecryptFailed));
  EXPECT_EQ(LastLog()["error"], "unknown station: not registered");

  // A short body, 32 bytes of noise and an empty body all fail decryption.
  for (const std::string& body : {std::string("short"), std::string(32, 'x'), std::string()}) {
    EXPECT_EQ(Send("POST", "hostname=LAB-07&", body).Body, Code(kDecryptFailed));
    EXPECT_EQ(LastLog()["error"], "decrypt failed");
  }
  // Text that decrypts but is not well-formed XML gets the same code as a body that does not
  // decrypt.
  const std::string notXml = BytesToString(EncryptText("<command><name>", st.Password));
  EXPECT_EQ(Send("POST", "hostname=LAB-07&", notXml).Body, Code(kDecryptFailed));
  // Well-formed XML whose command name is not a state report is not recognized.
  const std::string other = BytesToString(EncryptText("<command><name>ping</name></command>", st.Password));
  EXPECT_EQ(Send("POST", "hostname=LAB-07&", other).Body, Code(kNotRecognized));

  // Turning off is answered with kNoChange; the log keeps the raw request text.
  const std::string off = "<?xml version=\"1.0\"?><request><command><name>i_am_turning_off</name></command></request>";
  EXPECT_EQ(SendState(st, off, false).Body, Code(kNoChange));
  EXPECT_EQ(LastLog()["kind"], "turning_off");
  EXPECT_EQ(LastLog()["request"], off);

  // Banned names are compared without case, so "lab-07" bans LAB-07 for state requests too.
  SetScenario(R"({"banned": ["lab-07"]})");
  EXPECT_EQ(SendState(st, st.Packet(), false).Body, Code(kBanned));
  // A forced code given as the hex text "0xF1" comes back as the kDecryptFailed byte in place of
  // the state answer.
  SetScenario(R"({"force_codes": {"state": "0xF1"}})");
  EXPECT_EQ(SendState(st, st.Packet(), false).Body, Code(kDecryptFailed));
}

TEST_F(LabsimProtocol, DeparturesFromTheWireFormatAreLogged) {
  TStationEmu st;
  // A "+" of the Base64 token sent unencoded arrives as "+" and the query is not the station's.
  std::string token;
  // Tries the nonces 104172, 114172 and so on until a token contains a percent-encoded "+".
  for (int n = 10; token.find("%2B") == std::string::npos; ++n) token = Token(std::to_string(n) + "4172", secret);
  std::string raw = token;
  raw.replace(raw.find("%2B"), 3, "+");
  Send("GET", "register_me=" + raw + "&f=13&platform=Win32NT&guard_port=8087&hostname=LAB-07&", "", "HTTP/1.1");
  const auto entry = LastLog();
  // The HTTP/1.1 version and the raw "+" are each logged as one violation, in that order.
  ASSERT_EQ(entry["violations"].size(), 2u) << entry.dump();
  EXPECT_NE(entry["violations"][0].get<std::string>().find("HTTP/1.1"), std::string::npos);
  EXPECT_NE(entry["violations"][1].get<std::string>().find("differs from the station's form"), std::string::npos);

  Register(st);
  // Clearing First after Register makes the packet skip listener_port, which is logged as a
  // violation.
  st.First = false;  // the first packet then lacks listener_port
  FullAnswer(st, SendState(st, st.Packet(), false));
  EXPECT_EQ(LastLog()["violations"][0], "the first packet after registration has no listener_port");
  // A bare command without active_state or client_time is still answered in full but logs at least
  // three violations.
  FullAnswer(st, SendState(st, "<command version=\"1\"><name>i_am_alive</name></command>", false));
  const auto bad = LastLog()["violations"];
  EXPECT_GE(bad.size(), 3u) << bad.dump();
}

TEST_F(LabsimProtocol, LogNeverHoldsTheSecretOrTheConnectionPassword) {
  TStationEmu st;
  Register(st);
  FullAnswer(st, SendState(st, st.Packet({1}), false));
  const std::string text = logText.str();
  // Neither the connection password nor the secret appears in the log in Base64 form; the masked
  // form "***" does.
  EXPECT_EQ(text.find(TBase64::EncodeBase64(st.Password)), std::string::npos);
  EXPECT_EQ(text.find(TBase64::EncodeBase64(secret)), std::string::npos);
  EXPECT_NE(text.find("***"), std::string::npos);
}

TEST_F(LabsimProtocol, ConfigurationToolRequests) {
  SetScenario(R"({"accept_unknown_stations": false,
                  "directory": {"rooms": [{"id": "r1", "name": "Room 1", "d_id": 4}], "models": [{"id": "m1"}]}})");
  // Configuration-tool answers are encrypted under the nonce 5150 itself, not under a connection
  // password.
  auto open = [&](const THttpAnswer& answer) {
    EXPECT_GT(answer.Body.size(), 1u);
    return DecryptText(ToBytes(answer.Body), ToBytes("5150")).value_or("");
  };
  const std::string test = "test=" + Token("5150", secret) + "&hostname=LAB-42&";
  // LAB-42 is not yet listed and unknown stations are not accepted, so the test request is not
  // recognized.
  EXPECT_EQ(Send("GET", test).Body, Code(kNotRecognized));
  EXPECT_EQ(Send("GET", "test=" + Token("5150", SecretFromPassword("other")) + "&hostname=LAB-42&").Body,
            Code(kDecryptFailed));

  // The directory answer lists the scenario's rooms, with d_id as an attribute and the name as a
  // child.
  const std::string dir = open(Send("GET", "give_station_register=" + Token("5150", secret)));
  EXPECT_NE(dir.find("<result>success</result><station_directory><rooms><room id=\"r1\" d_id=\"4\"><name>Room 1"),
            std::string::npos)
      << dir;

  const std::string request =
      "<command version=\"1.0\"><name>add_workstation</name><station><name>LAB-42</name><specific_software/>"
      "<specific_hardware/><mac_address>00:1A:2B:3C:4D:5E</mac_address><mac_address_list/>"
      "<room id=\"r1\"/><image id=\"i1\"/><model id=\"m1\"/></station></command>";
  // The request body is encrypted under the nonce, the same key the answer comes back under.
  const auto added =
      Send("POST", "add_ws=" + Token("5150", secret), BytesToString(EncryptText(request, ToBytes("5150"))));
  EXPECT_EQ(open(added), "<response><result>success</result></response>");
  EXPECT_EQ(LastLog().count("violations"), 0u) << LastLog().dump();
  // The log records the placement room by id together with its name from the directory.
  EXPECT_EQ(LastLog()["placement"]["room"], (nlohmann::json{{"id", "r1"}, {"name", "Room 1"}}));
  // A body encrypted under a key other than the token's nonce is refused as a failed decryption.
  EXPECT_EQ(Send("POST", "add_ws=" + Token("5150", secret), BytesToString(EncryptText(request, ToBytes("9999")))).Body,
            Code(kDecryptFailed));

  // The added station is now listed: the test answers with its card, in the room it was placed in.
  const std::string card = open(Send("GET", test));
  EXPECT_NE(card.find("<room_name>Room 1</room_name><workstation_name>LAB-42</workstation_name>"
                      "<client_ip_for_server>127.0.0.1</client_ip_for_server>"),
            std::string::npos)
      << card;

  // A room the directory does not list is refused, and the station stays where it was.
  std::string elsewhere = request;
  // The first "r1" in the request is the room id, so only the placement changes.
  elsewhere.replace(elsewhere.find("r1"), 2, "r9");
  EXPECT_EQ(open(Send("POST", "add_ws=" + Token("5150", secret), BytesToString(EncryptText(elsewhere, ToBytes("5150"))))),
            "<response><result>failure</result><error>no room with id \"r9\" in the directory</error></response>");
  EXPECT_NE(open(Send("GET", test)).find("<room_name>Room 1</room_name>"), std::string::npos);

  // A scenario add_ws entry replaces the result and error of the answer, whatever the request
  // holds.
  SetScenario(R"({"add_ws": {"result": "failure", "error": "room full"}})");
  EXPECT_EQ(open(Send("POST", "add_ws=" + Token("5150", secret), BytesToString(EncryptText(request, ToBytes("5150"))))),
            "<response><result>failure</result><error>room full</error></response>");
}

TEST_F(LabsimProtocol, RoutingOutsideTheCatalogue) {
  EXPECT_EQ(protocol->HandleHttp({"GET", "HTTP/1.0", "/kestrum/other", "", "127.0.0.1", ""}).Status, 404);
  // "/kestrum/guard7" gets 426, not the 404 given to other paths.
  EXPECT_EQ(protocol->HandleHttp({"GET", "HTTP/1.0", "/kestrum/guard7", "", "127.0.0.1", ""}).Status, 426);
  EXPECT_EQ(Send("GET", "ping=1").Body, Code(kNotRecognized));
  // "%G0" is not a valid percent escape; the request is not recognized and the reason is logged.
  EXPECT_EQ(Send("GET", "register_me=%G0").Body, Code(kNotRecognized));
  EXPECT_EQ(LastLog()["error"], "malformed percent escape in the query");
}

class LabsimWebsocket : public LabsimProtocol {
 protected:
  TStationEmu st;
  // A packet id of 32 hex digits, which ParsePacketId accepts.
  const std::string id = "00112233445566778899AABBCCDDEEFF";

  // Every websocket test starts with a registered station whose upgrade was accepted under its
  // connection password.
  void SetUp() override {
    LabsimProtocol::SetUp();
    Register(st);
    ASSERT_TRUE(Upgrade(st.Password).Accepted);
  }

  std::string Sealed(std::string_view text, const TBytes& key) {
    return EncodeUrlPart(TBase64::EncodeBase64(TCrypto::Encrypt(ToBytes(text), key)));
  }
  // The upgrade query seals the hostname as check and the MAC address as sm, both under the given
  // key.
  TWsUpgrade Upgrade(const TBytes& key) {
    return protocol->AcceptWebsocket("hostname=LAB-07&check=" + Sealed("LAB-07", key) +
                                     "&mac=00:1A:2B:3C:4D:5E&sm=" + Sealed("00:1A:2B:3C:4D:5E", key));
  }
  // The "response" command of a full answer.
  pugi::xml_document Response(const std::optional<TBytes>& message) {
    EXPECT_TRUE(message);
    // Full websocket answers are encrypted under the connection password, unlike the bare short
    // answers.
    const auto text = DecryptText(message.value_or(TBytes{}), st.Password);
    EXPECT_TRUE(text);
    return st.Apply(text.value_or(""));
  }
};

TEST_F(LabsimWebsocket, UpgradeChecksTheSealedHostname) {
  EXPECT_EQ(LastLog().count("violations"), 0u) << LastLog().dump();
  const auto refused = Upgrade(SecretFromPassword("not the connection password"));
  EXPECT_FALSE(refused.Accepted);
  EXPECT_EQ(refused.Status, 403);
  // The check is sealed under a real connection password, but LAB-98 never registered, so the
  // upgrade is refused.
  EXPECT_FALSE(protocol->AcceptWebsocket("hostname=LAB-98&check=" + Sealed("LAB-98", st.Password) + "&").Accepted);
  // An upgrade without mac and sm is accepted as long as the sealed hostname checks out.
  EXPECT_TRUE(protocol->AcceptWebsocket("hostname=LAB-07&check=" + Sealed("LAB-07", st.Password) + "&").Accepted);
}

TEST_F(LabsimWebsocket, FullPacketThenNoChangeMessage) {
  const auto doc = Response(protocol->HandleWsMessage("LAB-07", EncryptText(st.Packet({}, id), st.Password)));
  EXPECT_STREQ(doc.document_element().name(), "response");
  // The response echoes the id of the packet it answers.
  EXPECT_EQ(doc.document_element().attribute("id").value(), id);
  EXPECT_EQ(LastLog()["kind"], "ws_packet");
  EXPECT_EQ(LastLog().count("violations"), 0u) << LastLog().dump();

  const auto packetId = *ParsePacketId(id);
  // The nochange code arrives as decimal text and the no-change message carries it as a 32-bit
  // number.
  const std::uint32_t code = static_cast<std::uint32_t>(std::stoul(st.NoChange));
  const auto shortAnswer = protocol->HandleWsMessage("LAB-07", MakeNoChangeMessage(packetId, code));
  EXPECT_EQ(shortAnswer, MakeShortAnswer(packetId, kNoChange));
  EXPECT_EQ(LastLog()["kind"], "ws_nochange");

  // Another code, or a changed scenario: the full state instead.
  const auto stale = protocol->HandleWsMessage("LAB-07", MakeNoChangeMessage(packetId, code ^ 1));
  EXPECT_EQ(Response(stale).document_element().attribute("id").value(), id);
  SetScenario(R"({"lock_status": "locked"})");
  // The code is current, but the scenario changed since, so the full state comes back with the new
  // lock status.
  const auto changed = protocol->HandleWsMessage(
      "LAB-07", MakeNoChangeMessage(packetId, static_cast<std::uint32_t>(std::stoul(st.NoChange))));
  EXPECT_STREQ(Response(changed).document_element().child("control_state").child_value("lock_status"), "locked");
}

TEST_F(LabsimWebsocket, MisbehavioursForTests) {
  const auto packetId = *ParsePacketId(id);
  SetScenario(R"({"websocket": {"answer": "none"}})");
  // The "none" misbehaviour sends nothing back at all.
  EXPECT_FALSE(protocol->HandleWsMessage("LAB-07", EncryptText(st.Packet({}, id), st.Password)));
  SetScenario(R"({"websocket": {"answer": "code_f3"}})");
  // "code_f3" answers a full packet with a short answer carrying kBanned.
  EXPECT_EQ(protocol->HandleWsMessage("LAB-07", EncryptText(st.Packet({}, id), st.Password)),
            MakeShortAnswer(packetId, kBanned));
  SetScenario(R"({"websocket": {"answer": "wrong_id"}})");
  // "wrong_id" still sends a full response, but under a 32-character id that is not the packet's.
  const auto doc = Response(protocol->HandleWsMessage("LAB-07", EncryptText(st.Packet({}, id), st.Password)));
  const std::string answered = doc.document_element().attribute("id").value();
  EXPECT_EQ(answered.size(), 32u);
  EXPECT_NE(answered, id);
}

TEST_F(LabsimWebsocket, BadMessagesGetNoAnswerOrAnErrorCode) {
  // Five bytes do not decrypt; the message goes unanswered and only the log records why.
  EXPECT_FALSE(protocol->HandleWsMessage("LAB-07", TBytes(5, 1)));
  EXPECT_EQ(LastLog()["error"], "decrypt failed");
  EXPECT_FALSE(protocol->HandleWsMessage("LAB-07", EncryptText("<<", st.Password)));
  // A packet whose id is not 32 hex digits cannot be answered by id, so nothing is sent back.
  EXPECT_FALSE(protocol->HandleWsMessage("LAB-07", EncryptText(st.Packet({}, "xyz"), st.Password)));
  const auto packetId = *ParsePacketId(id);
  // A no-change message from a station that never registered gets kDecryptFailed under its packet
  // id.
  EXPECT_EQ(protocol->HandleWsMessage("LAB-99", MakeNoChangeMessage(packetId, 5)),
            MakeShortAnswer(packetId, kDecryptFailed));
  SetScenario(R"({"banned": ["LAB-07"]})");
  EXPECT_EQ(protocol->HandleWsMessage("LAB-07", MakeNoChangeMessage(packetId, 5)), MakeShortAnswer(packetId, kBanned));
}

}  // namespace
}  // namespace kestrum::labsim
