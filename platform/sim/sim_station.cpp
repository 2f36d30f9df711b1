/*
 * Builds the simulated station's description from station.json and answers system-information and
 * account questions from it. ParseStation fills a TSimStation field by field, starting from
 * built-in defaults and replacing only what the file gives correctly, reporting the rest.
 * MakeStationFile binds it to the file reader that TSimSystemInfo and TSimAccounts share, and
 * their methods call Get on that reader each time, so they follow the file's current content.
 * Account checks strip any domain before comparing names, and a process not listed in
 * processes.json is judged from the real system's process table.
 */
#include "platform/sim/sim_station.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "platform/diagnostics.h"

namespace kestrum::platform::sim {

namespace {

// The version used when "os" is missing or unreadable; "os_name" can still rename it.
OsVersion DefaultOs() {
  OsVersion os;
  os.Major = 6;
  os.Minor = 1;
  os.Build = 0;
  os.Is64Bit = true;
  os.ProductName = "Simulated station";
  return os;
}

// "6.1.0" or "6.1"; false for anything else.
bool ParseOsVersion(const std::string& text, OsVersion& os) {
  std::vector<int> parts;
  std::size_t pos = 0;
  while (true) {
    const auto dot = text.find('.', pos);
    const std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (part.empty() || part.size() > 6 ||
        !std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return false;
    }
    parts.push_back(std::stoi(part));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return false;
  os.Major = parts[0];
  os.Minor = parts[1];
  os.Build = parts.size() == 3 ? parts[2] : 0;
  return true;
}

std::string Upper(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void ReadProducts(const json& value, const std::string& source, RemoteDesktopProducts& products) {
  const std::string type = TextField(value, "station_type", "regular", source);
  // The reason is set for every type, including the default "regular".
  products.SessionHostReason = "station_type \"" + type + "\" in " + source;
  if (type == "horizon") {
    products.Horizon = true;
  } else if (type == "citrix") {
    products.Citrix = true;
  } else if (type == "terminal_server") {
    products.SessionHost = true;
  } else if (type != "regular") {
    ReportField(source, "station_type", "is not one of regular, terminal_server, citrix, horizon");
  }
}

// A given text, null for "cannot be read", or the default when missing.
void ReadIdentity(const json& value, std::string_view name, const char* fallback, const std::string& source,
                  std::optional<std::string>& out, std::string& error) {
  // Starting at the fallback means a missing field, or a value that is not an object, still yields
  // it. An explicit null means unreadable: out becomes empty and the error is set; any other value
  // goes through TextField.
  out = fallback;
  if (!value.is_object() || !value.contains(name)) return;
  if (value.at(name).is_null()) {
    out.reset();
    error = "Not available on this station";
    return;
  }
  out = TextField(value, name, fallback, source);
}

// An array of objects, each handed to `read`; a missing field keeps `out` as it is.
template <class T, class Read>
void ReadList(const json& value, std::string_view name, const std::string& source, std::vector<T>& out,
              Read read) {
  // A missing field or a non-list keeps the defaults the caller put in out; a list, even an empty
  // one, replaces them.
  if (!value.is_object() || !value.contains(name)) return;
  const json& list = value.at(name);
  if (!list.is_array()) {
    ReportField(source, name, "is not a list");
    return;
  }
  out.clear();
  for (const json& item : list) {
    if (!item.is_object()) {
      ReportField(source, name, "has an entry that is not an object");
      continue;
    }
    // The index passed is the count kept so far, so skipped entries leave no gap: in [{}, 5, {}]
    // the unnamed adapters become eth0 and eth1.
    out.push_back(read(item, out.size()));
  }
}

}  // namespace

TSimStation ParseStation(const json& value, const std::string& source) {
  TSimStation station;
  // A wrong top-level type is reported once but parsing goes on, so every field takes its default.
  if (!value.is_null() && !value.is_object()) {
    ReportProblem("Simulated station file \"" + source + "\" is not an object, defaults used");
  }
  // The name is upper-cased whether it came from the file or the default.
  station.ComputerName = Upper(TextField(value, "computer_name", station.ComputerName, source));
  ReadProducts(value, source, station.Products);

  station.Os = DefaultOs();
  const std::string os = TextField(value, "os", "", source);
  // A bad version is reported and the defaults stay, since ParseOsVersion only writes on success.
  if (!os.empty() && !ParseOsVersion(os, station.Os)) ReportField(source, "os", "is not a version like 6.1.0");
  station.Os.ProductName = TextField(value, "os_name", station.Os.ProductName, source);

  HardwareIdentity& hw = station.Hardware;
  ReadIdentity(value, "manufacturer", "Simulated Manufacturer", source, hw.Manufacturer, hw.ManufacturerError);
  ReadIdentity(value, "model", "Simulated Model", source, hw.Model, hw.ModelError);
  ReadIdentity(value, "serial", "SIM-000001", source, hw.Serial, hw.SerialError);

  // Each list default is set before ReadList, which keeps it when the field is missing or not a
  // list.
  station.Disks = {DiskDrive{"Simulated Disk", "1.0"}};
  ReadList(value, "disks", source, station.Disks, [&](const json& item, std::size_t) {
    return DiskDrive{TextField(item, "caption", "", source), TextField(item, "firmware_revision", "", source)};
  });
  station.Video = {VideoController{"Simulated Display Adapter", "1.0"}};
  ReadList(value, "video", source, station.Video, [&](const json& item, std::size_t) {
    return VideoController{TextField(item, "caption", "", source), TextField(item, "driver_version", "", source)};
  });
  station.Adapters = {NetworkAdapter{"eth0", "02:00:00:00:00:01", true, true}};
  ReadList(value, "adapters", source, station.Adapters, [&](const json& item, std::size_t index) {
    return NetworkAdapter{TextField(item, "name", "eth" + std::to_string(index), source),
                          TextField(item, "mac", "", source), BoolField(item, "pci", true, source),
                          BoolField(item, "up", true, source)};
  });

  station.RouteMac = TextField(value, "route_mac", "", source);

  MachineResources& resources = station.Resources;
  resources.Processor = TextField(value, "processor", "Simulated Processor", source);
  resources.ProcessorMhz = static_cast<int>(IntegerField(value, "processor_mhz", source).value_or(2400));
  // Megabytes become bytes by a shift of 20: the default 8192 gives 8589934592.
  resources.MemoryBytes = static_cast<std::uint64_t>(IntegerField(value, "memory_mb", source).value_or(8192)) << 20;
  resources.BiosVendor = TextField(value, "bios_vendor", "Simulated BIOS", source);
  resources.BiosVersion = TextField(value, "bios_version", "1.0", source);
  resources.BiosDate = TextField(value, "bios_date", "01/01/2024", source);
  // The default root drive holds 64 GiB with 32 GiB free, by shifts of 30.
  resources.Drives = {LogicalDrive{"/", "Fixed", "ext4", "root", 64ull << 30, 32ull << 30}};
  ReadList(value, "drives", source, resources.Drives, [&](const json& item, std::size_t) {
    return LogicalDrive{TextField(item, "name", "", source), TextField(item, "type", "Fixed", source),
                        TextField(item, "file_system", "", source), TextField(item, "label", "", source),
                        static_cast<std::uint64_t>(IntegerField(item, "capacity_mb", source).value_or(0)) << 20,
                        static_cast<std::uint64_t>(IntegerField(item, "available_mb", source).value_or(0)) << 20};
  });

  if (value.is_object() && value.contains("admins")) {
    const json& admins = value.at("admins");
    if (!admins.is_array()) ReportField(source, "admins", "is not a list");
    // A non-list is reported and then iterated as an empty array, so no admins are added; non-text
    // names are skipped one by one.
    for (const json& name : admins.is_array() ? admins : json::array()) {
      if (name.is_string()) {
        station.Admins.push_back(name.get<std::string>());
      } else {
        ReportField(source, "admins", "has an entry that is not a text");
      }
    }
  }
  station.CurrentProcessAdmin = BoolField(value, "current_process_admin", true, source);
  // Only text values are kept, each under the user name exactly as written as its key.
  if (value.is_object() && value.contains("full_names")) {
    const json& names = value.at("full_names");
    if (!names.is_object()) {
      ReportField(source, "full_names", "is not an object");
    } else {
      for (const auto& [user, name] : names.items()) {
        if (name.is_string()) {
          station.FullNames[user] = name.get<std::string>();
        } else {
          ReportField(source, "full_names", "has an entry that is not a text");
        }
      }
    }
  }
  return station;
}

std::unique_ptr<TStationFile> MakeStationFile(const Folders& folders) {
  return std::make_unique<TStationFile>(folders.SimFolder() + "station.json", ParseStation);
}

// ---- System information -----------------------------------------------------

std::string TSimSystemInfo::ComputerName() { return FStation.Get().ComputerName; }
// Each getter reads the station anew through Get, so a change to station.json shows on the next
// call.
OsVersion TSimSystemInfo::GetOsVersion() { return FStation.Get().Os; }
HardwareIdentity TSimSystemInfo::Hardware() { return FStation.Get().Hardware; }
std::vector<DiskDrive> TSimSystemInfo::DiskDrives() { return FStation.Get().Disks; }

MachineResources TSimSystemInfo::Resources() { return FStation.Get().Resources; }
std::vector<VideoController> TSimSystemInfo::VideoControllers() { return FStation.Get().Video; }
std::vector<NetworkAdapter> TSimSystemInfo::NetworkAdapters() { return FStation.Get().Adapters; }
RemoteDesktopProducts TSimSystemInfo::DetectRemoteDesktopProducts() { return FStation.Get().Products; }

std::string TSimSystemInfo::MacAddressTowardHost(const std::string&) {
  // The argument is ignored: route_mac wins when non-empty, else the first adapter's MAC, else an
  // empty text.
  const TSimStation station = FStation.Get();
  if (!station.RouteMac.empty()) return station.RouteMac;
  return station.Adapters.empty() ? std::string() : station.Adapters.front().Mac;
}

// ---- Accounts -------------------------------------------------------------------

namespace {

std::string_view WithoutDomain(std::string_view user) {
  // Keeps the part after the last backslash: "CORP\alice" gives "alice"; a name without one is
  // returned whole.
  const auto slash = user.rfind('\\');
  return slash == std::string_view::npos ? user : user.substr(slash + 1);
}

std::map<int, std::string> ParseProcessOwners(const json& value, const std::string& source) {
  std::map<int, std::string> owners;
  if (!value.is_array()) return owners;  // processes.json is read in full by the process census
  for (const json& item : value) {
    const auto pid = IntegerField(item, "pid", source);
    // Entries without a pid are skipped; a repeated pid keeps the last user.
    if (pid) owners[static_cast<int>(*pid)] = TextField(item, "user", "", source);
  }
  return owners;
}

}  // namespace

TSimAccounts::TSimAccounts(const Folders& folders, TStationFile& station)
    : FFolders(folders), FStation(station), FProcesses(folders.SimFolder() + "processes.json", ParseProcessOwners) {}

bool TSimAccounts::EnsureSystemAccount(const std::string& name, std::string& error) {
  nlohmann::ordered_json action;
  action["action"] = "create_account";
  action["name"] = name;
  // Only records the request; the error text is set just when recording fails.
  if (AppendAction(FFolders, action)) return true;
  error = "cannot record the account";
  return false;
}

bool TSimAccounts::IsAdministrator(std::string_view user) {
  // Both sides are compared without their domain and case-sensitively, so "CORP\alice" matches an
  // admin listed as "alice" or "HOME\alice". root is always an administrator; an empty name never
  // is.
  const std::string_view name = WithoutDomain(user);
  if (name.empty()) return false;
  if (name == "root") return true;
  for (const auto& admin : FStation.Get().Admins) {
    if (WithoutDomain(admin) == name) return true;
  }
  return false;
}

bool TSimAccounts::IsProcessOwnerAdministrator(int pid) {
  const auto owners = FProcesses.Get();
  // The simulated process list is checked first and wins even when a real process has the same
  // pid.
  if (const auto it = owners.find(pid); it != owners.end()) return IsAdministrator(it->second);
  // Processes the service started itself are real ones.
  struct stat info {};
  // For real processes the owner comes from /proc: uid 0 counts as administrator, and other uids
  // are resolved to a name and checked against the admins list. A missing process, a failed lookup
  // or an unknown uid gives false.
  if (pid <= 0 || ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return false;
  if (info.st_uid == 0) return true;
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(info.st_uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  return IsAdministrator(found->pw_name);
}

bool TSimAccounts::IsCurrentProcessAdministrator() { return FStation.Get().CurrentProcessAdmin; }

std::optional<std::string> TSimAccounts::AccountId(std::string_view user) {
  const std::string_view name = WithoutDomain(user);
  if (name.empty()) return std::nullopt;
  if (name == "root") return "0";
  // A stable number from the name (FNV-1a), in the range of ordinary users' ids.
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 16777619u;
  }
  return std::to_string(10000 + hash % 50000);
}

// Every user is placed in the computer's domain, whatever domain the name carries.
std::string TSimAccounts::AccountDomain(std::string_view) { return FStation.Get().ComputerName; }

std::string TSimAccounts::FullName(std::string_view user) {
  const auto station = FStation.Get();
  // Looks up the domain-free name; a user without an entry has an empty full name.
  const auto it = station.FullNames.find(std::string(WithoutDomain(user)));
  return it == station.FullNames.end() ? std::string() : it->second;
}

}  // namespace kestrum::platform::sim
