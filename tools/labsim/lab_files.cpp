// The servlets that hand out files: "get_banner?id=..", the banner pictures
// the scenario names; "update/<name>", the installers it names.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "tools/labsim/lab_protocol.h"

namespace kestrum::labsim {

// A missing or unknown id and an unreadable file both give a bare 404; only the log entry's
// "error" tells them apart.
THttpAnswer TLabProtocol::Banner(const THttpExchange& request, const std::vector<TQueryParam>& params,
                                 const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "banner";
  const std::string id = ParamValue(params, "id").value_or("");
  entry["id"] = id;
  // A wrong method is only noted as a violation, and the file is still served.
  if (request.Method != "GET") AddViolation(entry, fmt::format("sent with {}; the station uses GET", request.Method));
  const auto file = scenario.BannerFiles.find(id);
  if (file == scenario.BannerFiles.end()) {
    entry["error"] = "the scenario has no banner of that id";
    return THttpAnswer{404, ""};
  }
  std::ifstream in(file->second, std::ios::binary);
  if (!in) {
    entry["error"] = "the banner's file cannot be read: " + file->second;
    return THttpAnswer{404, ""};
  }
  // Reads the binary stream to its end, so the body keeps every byte; "size" logs its length.
  THttpAnswer answer{200, std::string(std::istreambuf_iterator<char>(in), {})};
  entry["size"] = answer.Body.size();
  return answer;
}

// Works like Banner, but the name is the rest of the path after "/update/" as cut by Route, and
// the entry also records whether the request came over TLS.
THttpAnswer TLabProtocol::UpdateFile(const THttpExchange& request, const std::string& name,
                                     const TScenario& scenario, TLogEntry& entry) {
  entry["kind"] = "update";
  entry["file"] = name;
  entry["tls"] = request.Tls;
  if (request.Method != "GET") AddViolation(entry, fmt::format("sent with {}; the station uses GET", request.Method));
  const auto file = scenario.UpdateFiles.find(name);
  if (file == scenario.UpdateFiles.end()) {
    entry["error"] = "the scenario has no installer of that name";
    return THttpAnswer{404, ""};
  }
  std::ifstream in(file->second, std::ios::binary);
  if (!in) {
    entry["error"] = "the installer's file cannot be read: " + file->second;
    return THttpAnswer{404, ""};
  }
  THttpAnswer answer{200, std::string(std::istreambuf_iterator<char>(in), {})};
  entry["size"] = answer.Body.size();
  return answer;
}

}  // namespace kestrum::labsim
