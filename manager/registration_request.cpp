/*
 * Builds the add_workstation command as compact XML, sends it with the settings and turns the
 * server's answer into an outcome. The outcome starts as a failure carrying the failure text, so
 * every early return means failure; only a "success" result changes it. SendRegistration appends
 * the server's own error text to the failure text.
 */
#include "manager/registration_request.h"

#include <sstream>

#include <pugixml.hpp>

#include "common/communication.h"
#include "common/logger.h"
#include "common/mac_address.h"
#include "common/xml_input.h"

namespace kestrum {

void TRegistrationRequest::FillAdapters(std::string_view AServerUri) {
  MacAddress = GetMacAddress(AServerUri);
  GetPciMacAddresses(MacAddresses);
}

std::string TRegistrationRequest::FormXML() const {
  pugi::xml_document document;
  auto command = document.append_child("command");
  command.append_attribute("version") = "1.0";
  command.append_child("name").text() = "add_workstation";
  auto station = command.append_child("station");
  station.append_child("name").text() = StationName.c_str();
  station.append_child("specific_software").text() = SpecificSoftware.c_str();
  station.append_child("specific_hardware").text() = SpecificHardware.c_str();
  station.append_child("mac_address").text() = MacAddress.c_str();
  if (Multisession) station.append_child("multisession").text() = "true";
  std::string list;
  // Each MAC is followed by CRLF, so two adapters give "A\r\nB\r\n" and no adapters give an empty
  // element.
  for (const auto& mac : MacAddresses) list += mac + "\r\n";
  station.append_child("mac_address_list").text() = list.c_str();
  station.append_child("room").append_attribute("id") = RoomId.c_str();
  station.append_child("image").append_attribute("id") = ImageId.c_str();
  station.append_child("model").append_attribute("id") = ModelId.c_str();
  std::ostringstream text;
  // format_raw writes no indentation and no line breaks between elements.
  document.save(text, "", pugi::format_raw);
  return text.str();
}

TRegistrationOutcome ReadRegistrationAnswer(std::string_view AAnswer) {
  TRegistrationOutcome outcome;
  pugi::xml_document document;
  // An answer that cannot be parsed keeps the default failure outcome.
  if (!LoadOutsideXml(document, AAnswer)) return outcome;
  const auto root = document.document_element();
  if (std::string_view(root.child_value("result")) == "success") {
    outcome.Success = true;
    outcome.Text = kRegistrationSucceeded;
  } else if (const auto error = root.child("error")) {
    outcome.ServerError = error.child_value();
  }
  return outcome;
}

TRegistrationOutcome SendRegistration(std::string_view ARequest, const TSettings& ASettings) {
  const auto answer = TCommunicationModule::RegisterStation(ARequest, ASettings);
  TLogger::Fine("this has been received at the registration " + answer.Text);
  // Any result other than rrOk returns the default failure outcome, without a server reason.
  if (answer.Result != rrOk) return {};
  auto outcome = ReadRegistrationAnswer(answer.Text);
  if (!outcome.Success && !outcome.ServerError.empty()) outcome.Text += "\n\r" + outcome.ServerError;
  return outcome;
}

}  // namespace kestrum
