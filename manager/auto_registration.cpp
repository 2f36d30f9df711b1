/*
 * Registers the station on the lab server in a fixed sequence. Run activates a file log handler at
 * the throwing level and then calls Register. Register loads the saved settings when the settings
 * file exists, tests the connection, fetches and parses the station directory, resolves the room,
 * model and image names to ids, and sends the registration request. Each stop along the way writes
 * one line through Line and returns its own TAutoRegistrationResult, so the log and the result
 * together show where the run ended.
 */
#include "manager/auto_registration.h"

#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "common/communication.h"
#include "common/logger.h"
#include "common/logger_handlers.h"
#include "common/settings.h"
#include "common/utils.h"
#include "common/win_utils.h"
#include "manager/registration_request.h"
#include "manager/station_directory.h"

namespace kestrum {

namespace {

// The lines of this log are written at the level of its own handler, so that
// they reach it whatever else is logged meanwhile.
void Line(std::string_view AText) { TLogger::Throwing(AText); }

// The id for the log line; "-1" marks a name the directory did not list. The line is written
// before any lookup failure is reported, so all three ids appear in it.
std::string IdText(const TServerObject* AObject) { return AObject ? AObject->Id : std::string("-1"); }

TAutoRegistrationResult Register(const TAutoRegistrationNames& ANames) {
  Line("Start autoreg");
  Line(fmt::format("Autoreg: Model Name={},Room Name={},Image Name={}", ANames.Model, ANames.Room, ANames.Image));

  TSettings settings;
  const std::string file = TSettings::DefaultFileName();
  std::error_code ec;
  // A missing settings file leaves the TSettings defaults in place. The error-code overload keeps
  // a failing existence check from throwing.
  if (std::filesystem::exists(file, ec)) settings.LoadFromFile(file);

  const auto test = TCommunicationModule::TestConnection(settings);
  // Only rrNotRecognizeResponse goes on to registration: the server answered but does not know the
  // station. rrOk means the station is already registered, and every other result ends here with
  // its own code.
  switch (test.Result) {
    case rrNotRecognizeResponse:
      break;
    case rrOk:
      Line("Workstation is already registered");
      return TAutoRegistrationResult::AlreadyRegistered;
    case rrDecryptFailed:
      Line("Can not register workstation: wrong password");
      return TAutoRegistrationResult::WrongPassword;
    case rrError:
      Line("Can not register workstation: can not connect");
      return TAutoRegistrationResult::NoConnection;
    default:
      Line("Can not register workstation: unknown server response");
      return TAutoRegistrationResult::UnknownAnswer;
  }

  const auto answer = TCommunicationModule::GetStationDirectory(settings);
  TLogger::Finest("station dir:" + answer.Text);
  std::string parseError;
  // A failed request or unparsable text leaves directory empty. All three lookups below then yield
  // null, so the run ends as NotFound rather than as a connection error; a parse message is logged
  // only at Info level.
  const auto directory = answer.Result == rrOk ? TStationDirectory::Parse(answer.Text, &parseError) : std::nullopt;
  if (!parseError.empty()) TLogger::Info("xml error " + parseError);
  const TServerObject* room = directory ? FindByName(directory->Rooms, ANames.Room) : nullptr;
  const TServerObject* model = directory ? FindByName(directory->Models, ANames.Model) : nullptr;
  const TServerObject* image = directory ? FindByName(directory->Images, ANames.Image) : nullptr;
  Line(fmt::format("Autoreg: Model Id={},Room Id={},Image Id={}", IdText(model), IdText(room), IdText(image)));
  // Checked in the order room, model, image. Only the first missing one is logged before NotFound
  // is returned.
  const std::tuple<const TServerObject*, const char*, const std::string*> wanted[] = {
      {room, "room", &ANames.Room}, {model, "model", &ANames.Model}, {image, "image", &ANames.Image}};
  for (const auto& [object, kind, name] : wanted) {
    if (object == nullptr) {
      Line(fmt::format("Can not find {} {} on the server", kind, *name));
      return TAutoRegistrationResult::NotFound;
    }
  }

  TRegistrationRequest request;
  request.StationName = TWinUtils::GetComputerNetName();
  request.FillAdapters(settings.ServerURI());
  request.RoomId = room->Id;
  request.ImageId = image->Id;
  request.ModelId = model->Id;
  // A request that does not come back rrOk and an answer the server rejects both end as Refused.
  // The log line then carries either the request result's name or the server's error text.
  const auto sent = TCommunicationModule::RegisterStation(request.FormXML(), settings);
  if (sent.Result != rrOk) {
    Line(std::string(kRegistrationFailed) + " " + RequestResultName(sent.Result));
    return TAutoRegistrationResult::Refused;
  }
  const auto outcome = ReadRegistrationAnswer(sent.Text);
  if (outcome.Success) {
    Line(kRegistrationSucceeded);
    return TAutoRegistrationResult::Registered;
  }
  Line(std::string(kRegistrationFailed) + " " + outcome.ServerError);
  return TAutoRegistrationResult::Refused;
}

}  // namespace

TAutoRegistrationResult TAutoRegistration::Run(const TAutoRegistrationNames& ANames) {
  // No size limit: a new file each time, the last one kept as ".bak".
  TFileLoggerHandler log(logThrowing, 0, GetDataFolder() + kLogFileName);
  // Activated before Register runs, so the start lines already reach the file. The handler stays
  // in scope for the whole call.
  log.SetActive(true);
  return Register(ANames);
}

}  // namespace kestrum
