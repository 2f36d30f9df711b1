/*
 * Checks the shared helpers for product values, text handling, date formatting, interval jitter,
 * station type, sessions, power actions and station identity against a sandbox. The fixture builds
 * a TempRoot and then a ScopedPlatform over it, so each TEST_F reads and writes product values and
 * the simulated files under sim/ in a fresh directory of its own. Most tests write a sim file
 * first and then call a helper that reads it; power actions are checked through the lines the
 * helper appends to sim/actions.jsonl. The plain TEST cases use no platform at all.
 */
#include "common/utils.h"

#include <gtest/gtest.h>

#include <set>

#include "common/power_utils.h"
#include "common/ts_utils.h"
#include "common/win_utils.h"
#include "common/wmi_info.h"
#include "platform/platform.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::ScopedPlatform;
using testing::TempRoot;

class UtilsTest : public ::testing::Test {
 protected:
  TempRoot root;
  // Declared after root, so the platform is built on an existing directory and torn down before
  // that directory is removed.
  ScopedPlatform platform{root};
};

TEST_F(UtilsTest, ProductKeyValuesRoundTripAndMissingIntegerRaises) {
  // Before anything is written, a missing integer throws ERegistryError while a missing text value
  // reads as "".
  EXPECT_THROW(TUtils::ReadIntegerRegistryKey("loglevel"), ERegistryError);
  EXPECT_EQ(TUtils::ReadRegistryKey("ServerURL"), "");
  TUtils::WriteIntegerRegistryKey("loglevel", -1);
  TUtils::WriteRegistryKey("ServerURL", "http://lab:8080/");
  const TDateTime when = 46000.75;
  TUtils::WriteDateRegistryKey("NoLogDate", when);
  // Written as "loglevel" and read back as "LOGLEVEL", so value names are matched without regard
  // to case.
  EXPECT_EQ(TUtils::ReadIntegerRegistryKey("LOGLEVEL"), -1);
  EXPECT_EQ(TUtils::ReadRegistryKey("ServerURL"), "http://lab:8080/");
  // A date is held as a day count with a fraction, so 46000.75 is three quarters into a day and
  // must come back exactly.
  EXPECT_DOUBLE_EQ(TUtils::ReadDateRegistryKey("NoLogDate"), when);
  TUtils::DeleteRegistryValue("NoLogDate");
  // After deletion the date reads as missing and throws, just as an integer that was never written
  // does.
  EXPECT_THROW(TUtils::ReadDateRegistryKey("NoLogDate"), ERegistryError);
  // A text value is not an integer.
  EXPECT_THROW(TUtils::ReadIntegerRegistryKey("ServerURL"), ERegistryError);
}

TEST(UtilsText, FilterStringKeepsTabLineFeedAndReturnOnly) {
  // The string is built with an explicit length of 7 so the embedded NUL is kept. The NUL and the
  // form feed are dropped, while the tab stays.
  EXPECT_EQ(TUtils::FilterString(std::string("a\0b\tc\fd", 7)), "ab\tcd");
  // Unit separator and vertical tab are removed, while carriage return, line feed and DEL (0x7F)
  // pass through unchanged.
  EXPECT_EQ(TUtils::FilterString("x\r\ny\x1f\x0bz\x7f"), "x\r\nyz\x7f");
}

TEST(UtilsText, FormatUtcTime) {
  // Day 0 is 1899-12-30 and day 25569 is 1970-01-01, the start of Unix time.
  EXPECT_EQ(TUtils::formatUTCTime(0.0), "1899-12-30T00:00:00");
  EXPECT_EQ(TUtils::formatUTCTime(25569.0), "1970-01-01T00:00:00");
  // 2025-03-05 14:07:09
  EXPECT_EQ(TUtils::formatUTCTime(45721.0 + (14 * 3600 + 7 * 60 + 9) / 86400.0), "2025-03-05T14:07:09");
  EXPECT_EQ(TUtils::formatUTCTime(ToDateTime(std::chrono::sys_days{std::chrono::year{2024} / 2 / 29}, false)),
            "2024-02-29T00:00:00");
}

TEST(UtilsText, NumbersAndBooleans) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> number;
    std::optional<bool> boolean;
  };
  // TryStrToInt trims blanks and takes a leading "+". It refuses trailing letters, the empty
  // string and 2147483648, which is one above the int32 maximum. TryStrToBool accepts any integer,
  // with 0 as false, and "true"/"false" in any case. It returns nullopt wherever the number fails
  // and the word doesn't match, as for "yes".
  const Case cases[] = {
      {"42", 42, true},       {" -7 ", -7, true},        {"0", 0, false},
      {"TRUE", std::nullopt, true}, {"False", std::nullopt, false}, {"12abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt}, {"2147483648", std::nullopt, std::nullopt}, {"+5", 5, true},
      {"yes", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TryStrToInt(c.text), c.number) << c.text;
    EXPECT_EQ(TryStrToBool(c.text), c.boolean) << c.text;
  }
}

TEST(UtilsText, Utf8Validation) {
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("\xC3\xA9t\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80"));
  for (std::string_view bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"}) {
    // The length is printed instead of the raw bytes, which would not display usefully in a
    // failure message.
    EXPECT_FALSE(IsValidUtf8(bad)) << bad.size();
  }
}

TEST(Jitter, StaysInItsRangeAndCoversIt) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    // For 30000 the result lies from 80% up to below 120%, that is 24000 to 35999.
    const int r = JitterInterval(30000);
    ASSERT_GE(r, 24000);
    ASSERT_LT(r, 36000);
    seen.insert(r);
  }
  // More than 1000 distinct values in 2000 draws shows the results are spread across the range
  // rather than landing on a few points.
  EXPECT_GT(seen.size(), 1000u);
  // Halves round to even: 0.8 * 5 = 4, 1.2 * 5 = 6; 0.8 * 10 = 8, 1.2 * 10 = 12.
  for (int i = 0; i < 200; ++i) {
    const int r = JitterInterval(5);
    // Only 4 or 5 may come from 5: the upper bound 6 is excluded, just as 36000 is excluded above.
    EXPECT_TRUE(r == 4 || r == 5) << r;
  }
}

TEST(Jitter, TinyOrZeroPeriodsAreClampedToAPositiveMinimum) {
  // Periods of -5, 0, 1 and 2 all give the same constant, so a caller never gets a zero or
  // negative interval.
  for (int p : {-5, 0, 1, 2}) EXPECT_EQ(JitterInterval(p), kMinimumJitterInterval) << p;
}

TEST_F(UtilsTest, StationTypePrecedence) {
  struct Case {
    const char* configured;
    const char* simType;
    TStationType expected;
  };
  // A configured StationType wins when it names a known type: "citrix" beats a simulated horizon,
  // and "Regular" matches despite its case. An unknown value such as "nonsense" is ignored, and
  // the simulated station_type decides.
  const Case cases[] = {
      {"", "regular", stRegular},
      {"", "terminal_server", stTerminalServer},
      {"", "citrix", stCitrixMachine},
      {"", "horizon", stHorizonMachine},
      {"citrix", "horizon", stCitrixMachine},
      {"Regular", "terminal_server", stRegular},
      {"nonsense", "citrix", stCitrixMachine},
  };
  for (const auto& c : cases) {
    root.WriteFile("sim/station.json", std::string("{\"station_type\": \"") + c.simType + "\"}");
    // The registry value is deleted for an empty configured type, so a value left over from the
    // previous case cannot decide this one.
    if (*c.configured) {
      TUtils::WriteRegistryKey("StationType", c.configured);
    } else {
      TUtils::DeleteRegistryValue("StationType");
    }
    // The station file is rewritten on each pass and the answer changes with it, so GetStationType
    // reads the file on each call.
    EXPECT_EQ(TTSUtils::GetStationType(), c.expected) << c.configured << "/" << c.simType;
  }
  root.WriteFile("sim/station.json", R"({"station_type": "horizon"})");
  EXPECT_EQ(TTSUtils::GetVDIType(), "horizon");
  root.WriteFile("sim/station.json", R"({"station_type": "citrix"})");
  EXPECT_EQ(TTSUtils::GetVDIType(), "citrix");
  root.WriteFile("sim/station.json", R"({"station_type": "terminal_server"})");
  // A terminal server is not a VDI type, so GetVDIType reports "none" for it.
  EXPECT_EQ(TTSUtils::GetVDIType(), "none");
  EXPECT_EQ(StationTypeName(stCitrixMachine), "stCitrixMachine");
}

TEST(SessionEventNames, KnownAndUnknown) {
  EXPECT_EQ(TTSUtils::GetSessionEventName(1), "WTS_CONSOLE_CONNECT");
  EXPECT_EQ(TTSUtils::GetSessionEventName(5), "WTS_SESSION_LOGON");
  EXPECT_EQ(TTSUtils::GetSessionEventName(11), "WTS_SESSION_TERMINATE");
  // Event numbers without a known name, such as 0 and 12, come back as their decimal text.
  EXPECT_EQ(TTSUtils::GetSessionEventName(0), "0");
  EXPECT_EQ(TTSUtils::GetSessionEventName(12), "12");
}

TEST_F(UtilsTest, ActiveSessionIsTheLastActiveOneAndLogoffReachesIt) {
  // With no sessions file there is no active session, and the result is -1.
  EXPECT_EQ(TPowerUtils::GetActiveSessionId(), -1);
  root.WriteFile("sim/sessions.json", R"([
    {"id": 2, "domain": "LAB", "user": "alice", "state": "active"},
    {"id": 3, "domain": "LAB", "user": "bob", "state": "disconnected"},
    {"id": 5, "domain": "LAB", "user": "carol", "state": "active"}])");
  // Sessions 2 and 5 are both active and 5 is returned, the last active one in the list. The
  // disconnected session 3 is never chosen.
  EXPECT_EQ(TPowerUtils::GetActiveSessionId(), 5);
  EXPECT_TRUE(TPowerUtils::LogOffComputer());
  // The logoff is recorded as an action line naming session 5, the session picked above.
  EXPECT_NE(root.ReadFile("sim/actions.jsonl").find(R"("session":5)"), std::string::npos);
}

TEST_F(UtilsTest, LogoffWithoutSessionAsksTheUiModuleOnlyWhenSomebodyIsPresent) {
  int asked = 0;
  bool present = false;
  // The first hook reports whether somebody is present and the second asks the UI module. Both
  // capture locals of this test by reference.
  TPowerUtils::SetNoSessionHooks({[&] { return present; }, [&] { ++asked; }, {}});
  // With no session and nobody present, logoff fails without asking.
  EXPECT_FALSE(TPowerUtils::LogOffComputer());
  EXPECT_EQ(asked, 0);
  present = true;
  EXPECT_TRUE(TPowerUtils::LogOffComputer());
  EXPECT_EQ(asked, 1);
  // The hooks are cleared so lambdas pointing at this test's locals are not left installed after
  // the test returns.
  TPowerUtils::SetNoSessionHooks({});
}

TEST_F(UtilsTest, RestartAndShutdownReachThePowerBackend) {
  EXPECT_TRUE(TPowerUtils::RestartComputer());
  EXPECT_TRUE(TPowerUtils::ShutdownComputer());
  const std::string actions = root.ReadFile("sim/actions.jsonl");
  EXPECT_NE(actions.find(R"("action":"restart")"), std::string::npos);
  EXPECT_NE(actions.find(R"("action":"shutdown")"), std::string::npos);
}

TEST_F(UtilsTest, IdentityHelpers) {
  root.WriteFile("sim/station.json",
                 R"({"computer_name": "LAB-07", "os": "6.1.4", "admins": ["teacher"],
                     "manufacturer": "Acme", "model": "Desk 5", "serial": "SN1"})");
  EXPECT_EQ(TWinUtils::GetComputerNetName(), "LAB-07");
  // Only users listed under "admins" count as administrators, and the domain part "LAB\" does not
  // prevent the match.
  EXPECT_TRUE(TWinUtils::IsAdminByToken("LAB\\teacher"));
  EXPECT_FALSE(TWinUtils::IsAdminByToken("LAB\\student"));
  // Two calls for the same user must give the same SID text.
  EXPECT_EQ(TWinUtils::GetUserSIDStr("", "teacher"), TWinUtils::GetUserSIDStr("", "teacher"));
  const std::string description = GetOSDescription();
  // The os value "6.1.4" is split into version 6.1 and build 4 in the description.
  EXPECT_NE(description.find("(Version 6.1, Build 4, 64-bit Edition)"), std::string::npos) << description;
  // The instance is released first so Instance() reads the station file written above and not an
  // earlier cached result. It is released again afterwards so the next test also starts fresh.
  TWMIInfo::ReleaseInstance();
  EXPECT_EQ(TWMIInfo::Instance().ToString(), "Manufacturer: Acme\rModel: Desk 5\rSerial: SN1");
  TWMIInfo::ReleaseInstance();
}

}  // namespace
}  // namespace kestrum
