// The station directory as the registration dialog and the automatic
// registration read it, and the request built from the choices.
#include "manager/station_directory.h"

#include <gtest/gtest.h>

#include "manager/registration_request.h"

namespace kestrum {
namespace {

// Room 12's name has spaces around it, and room 13 has the same name without them and without a
// department. Image 22 has a department that is not a number.
constexpr const char* kDirectory =
    "<response><result>success</result><station_directory>"
    "<rooms><room id=\"11\" d_id=\"4\"><name>Room 1</name></room><room id=\"12\" d_id=\"5\"><name> Room 2 </name></room>"
    "<room id=\"13\"><name>Room 2</name></room></rooms>"
    "<images><image id=\"21\"><name>Image</name></image><image id=\"22\" d_id=\"x\"><name>Odd</name></image></images>"
    "<models><model id=\"31\" d_id=\"4\"><name>PC 4</name></model><model id=\"32\" d_id=\"5\"><name>PC 5</name></model>"
    "<model id=\"33\"><name>Any PC</name></model></models>"
    "</station_directory></response>";

TEST(StationDirectory, ParsesEntriesWithTheirDepartments) {
  const auto directory = TStationDirectory::Parse(kDirectory);
  ASSERT_TRUE(directory.has_value());
  ASSERT_EQ(directory->Rooms.size(), 3u);
  EXPECT_EQ(directory->Rooms[0].Id, "11");
  EXPECT_EQ(directory->Rooms[0].DepartmentId, 4);
  // A missing d_id attribute gives department -1.
  EXPECT_EQ(directory->Rooms[2].DepartmentId, -1);
  // A department that is no number belongs to every department.
  EXPECT_EQ(directory->Images[1].DepartmentId, -1);

  std::string error;
  // A well-formed failure answer gives no directory and leaves the error empty; only text that
  // cannot be parsed fills it. This is how a caller tells a refusal from an unreadable answer.
  EXPECT_FALSE(TStationDirectory::Parse("<response><result>failure</result></response>", &error));
  EXPECT_TRUE(error.empty());
  EXPECT_FALSE(TStationDirectory::Parse("not xml", &error));
  EXPECT_FALSE(error.empty());
}

TEST(StationDirectory, NamesMatchWithoutCaseAndSurroundingSpacesFirstOneWins) {
  const auto directory = TStationDirectory::Parse(kDirectory);
  ASSERT_TRUE(directory.has_value());
  const struct {
    const char* name;
    const char* id;
  } cases[] = {{"room 2", "12"}, {"  ROOM 1", "11"}, {"Room", nullptr}, {"", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* found = FindByName(directory->Rooms, c.name);
    if (c.id == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Id, c.id);
    }
  }
}

TEST(StationDirectory, EntriesWithoutADepartmentAreOfferedForEveryRoom) {
  const auto directory = TStationDirectory::Parse(kDirectory);
  ASSERT_TRUE(directory.has_value());
  // Indices into Models. Department 5 gets PC 5 (1) and Any PC (2); department -1 gets only the
  // entry without a department, not every entry.
  EXPECT_EQ(EntriesForDepartment(directory->Models, 5), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(EntriesForDepartment(directory->Models, 4), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(EntriesForDepartment(directory->Models, -1), (std::vector<std::size_t>{2}));
}

TEST(RegistrationRequest, TheDocumentTheServerExpects) {
  TRegistrationRequest request;
  request.StationName = "LAB-07 & co";
  request.SpecificSoftware = "CAD";
  request.MacAddress = "00:1A:2B:3C:4D:5E";
  request.MacAddresses = {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5F"};
  request.RoomId = "12";
  request.ImageId = "21";
  request.ModelId = "32";
  // "&" becomes "&amp;", each MAC in the list ends in CRLF including the last, and
  // specific_hardware appears empty although it was never set.
  EXPECT_EQ(request.FormXML(),
            "<?xml version=\"1.0\"?><command version=\"1.0\"><name>add_workstation</name><station>"
            "<name>LAB-07 &amp; co</name><specific_software>CAD</specific_software><specific_hardware></specific_hardware>"
            "<mac_address>00:1A:2B:3C:4D:5E</mac_address>"
            "<mac_address_list>00:1A:2B:3C:4D:5E\r\n00:1A:2B:3C:4D:5F\r\n</mac_address_list>"
            "<room id=\"12\"/><image id=\"21\"/><model id=\"32\"/></station></command>");
  request.Multisession = true;
  // The multisession element goes between the single MAC address and the list.
  EXPECT_NE(request.FormXML().find("</mac_address><multisession>true</multisession><mac_address_list>"),
            std::string::npos);
}

// Each row is an answer, whether it counts as success, and the server error expected. Text is
// always one of the two fixed messages; ServerError comes only from an <error> element, so both
// unreadable text and a bare failure leave it empty.
TEST(RegistrationRequest, AnswersTable) {
  const struct {
    const char* answer;
    bool success;
    const char* serverError;
  } cases[] = {
      {"<response><result>success</result></response>", true, ""},
      {"<response><result>failure</result><error>room full</error></response>", false, "room full"},
      {"<response><result>failure</result></response>", false, ""},
      {"garbage", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto outcome = ReadRegistrationAnswer(c.answer);
    EXPECT_EQ(outcome.Success, c.success);
    EXPECT_EQ(outcome.ServerError, c.serverError);
    // Text depends only on the outcome, never on the server's own error.
    EXPECT_EQ(outcome.Text, c.success ? kRegistrationSucceeded : kRegistrationFailed);
  }
}

}  // namespace
}  // namespace kestrum
