/*
 * Turns the answer of the server's test request into a success flag and the text shown to the
 * administrator. CheckConnection sends the request and hands the answer to DescribeConnection,
 * which chooses the text by the request result. Any result without its own case, rrOk among them,
 * is read as XML and succeeds only when a station card can be built from it.
 */
#include "manager/connection_check.h"

#include <optional>

#include <pugixml.hpp>

#include "common/win_utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

// The station card of an accepted test; nullopt when the answer cannot be read.
std::optional<std::string> StationCard(std::string_view AAnswer) {
  pugi::xml_document document;
  if (!LoadOutsideXml(document, AAnswer)) return std::nullopt;
  // The card needs the path root element, control_state, settings. An answer without that path
  // counts as a failed connection.
  const auto settings = document.document_element().child("control_state").child("settings");
  if (!settings) return std::nullopt;
  // A missing child element gives empty text, so the card still shows every label.
  return "Room : " + std::string(settings.child_value("room_name")) + "\n\r" + "Station Name : " +
         settings.child_value("workstation_name") + "\n\r" + "Host Name : " + TWinUtils::GetComputerNetName() +
         "\n\r" + "Client IP registered with Kestrum Server : " + settings.child_value("client_ip_for_server") + "\n\r";
}

}  // namespace

TConnectionOutcome DescribeConnection(const TRequestAnswer& AAnswer, TCheckForm AForm) {
  TConnectionOutcome outcome;
  // Result is copied in every case, so a caller can tell a failure by its cause as well as by its
  // text.
  outcome.Result = AAnswer.Result;
  switch (AAnswer.Result) {
    case rrError:
      outcome.Text = kConnectionFailed;
      break;
    case rrNotRecognizeResponse:
      if (AForm == TCheckForm::Test) {
        outcome.Success = true;
        outcome.Text =
            "Connection test with server succeeded, but the client workstation is not\n\rlisted on the server. Click "
            "Apply Settings to register the workstation with the server.";
      } else {
        outcome.Text = "Client workstation does not have a record on the server\n\ror client IP address is invalid";
      }
      break;
    case rrDecryptFailed:
      outcome.Text = "Invalid server connection password";
      break;
    case rrStationBanned:
      outcome.Text = "Station is banned";
      break;
    default:
      // An unreadable answer falls back to the same text as rrError.
      if (const auto card = StationCard(AAnswer.Text)) {
        outcome.Success = true;
        outcome.Text = *card;
      } else {
        outcome.Text = kConnectionFailed;
      }
      break;
  }
  return outcome;
}

TConnectionOutcome CheckConnection(const TSettings& ASettings, TCheckForm AForm) {
  return DescribeConnection(TCommunicationModule::TestConnection(ASettings), AForm);
}

std::string NormalizeLineBreaks(std::string_view AText) {
  std::string text;
  for (std::size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\n' && i + 1 < AText.size() && AText[i + 1] == '\r') ++i;
    text += AText[i];
  }
  return text;
}

}  // namespace kestrum
