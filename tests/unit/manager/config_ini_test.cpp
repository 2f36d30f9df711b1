// The reader of "config.ini": names without case, values as written.
#include "manager/config_ini.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(ConfigIni, ReadsAsTheSystemsProfileReader) {
  const std::string text =
      "\xEF\xBB\xBF; deployment of room 2\r\n"
      "serverip=outside.example\r\n"
      "[Other]\r\n"
      "serverpassword=not this one\r\n"
      "[ params ]\r\n"
      "ServerIP =  lab.example:8080/kestrum  \r\n"
      "serverip=second\r\n"
      "serverPassword=\"  spaced, with \\\\ back;slash  \"\r\n"
      "# a comment\r\n"
      "unlockpassword='quoted'x\r\n"
      "room=Room = 2\r\n"
      "model=\r\n"
      "image\r\n"
      "=no key\r\n";
  const auto ini = TConfigIni::Parse(text);
  const struct {
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"serverip", "lab.example:8080/kestrum"},        // the first of two, blanks around it dropped
      {"SERVERPASSWORD", "  spaced, with \\\\ back;slash  "},  // quotes dropped, nothing else interpreted
      {"unlockpassword", "'quoted'x"},                 // quotes that do not enclose the value stay
      {"room", "Room = 2"},                            // the first "=" separates
      {"model", ""},                                   // present and empty
      {"image", std::nullopt},                         // no "="
      {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ini.ReadString("Params", c.key), c.value);
  }
  EXPECT_EQ(ini.ReadString("other", "serverpassword"), "not this one");
  // Keys before any section belong to none.
  EXPECT_EQ(ini.ReadString("", "serverip"), std::nullopt);
}

TEST(ConfigIni, AFileThatCannotBeReadIsAnError) {
  EXPECT_THROW(TConfigIni::LoadFromFile("/nonexistent/config.ini"), std::runtime_error);
  EXPECT_THROW(TConfigIni::LoadFromFile("/"), std::runtime_error);
}

}  // namespace
}  // namespace kestrum
