#include "platform/linux/dpkg_index.h"

#include <dirent.h>

#include <array>
#include <memory>
#include <optional>

#include "platform/linux/sysfs.h"

namespace kestrum::platform {

namespace {

// Folders whose merged-/usr twin at the top level is a link to them.
constexpr std::array<std::string_view, 6> kMergedFolders = {"/bin/",   "/sbin/",  "/lib/",
                                                            "/lib32/", "/lib64/", "/libx32/"};

// Parts of the file lists that never hold a program: left out of the index,
// which otherwise holds every file of the system.
constexpr std::array<std::string_view, 11> kSkippedFolders = {
    "/usr/share/doc/",  "/usr/share/man/",     "/usr/share/locale/", "/usr/share/icons/",
    "/usr/share/help/", "/usr/share/info/",    "/usr/share/i18n/",   "/usr/share/zoneinfo/",
    "/usr/include/",    "/usr/share/gtk-doc/", "/usr/share/mime/"};
// Matched only at the very end of a path: "/usr/lib/a.py" is skipped, "/usr/bin/a.pyz" is not.
constexpr std::array<std::string_view, 18> kSkippedEndings = {".py",   ".pyc", ".h",    ".hpp", ".png", ".svg",
                                                              ".mo",   ".gz",  ".html", ".pm",  ".pl",  ".txt",
                                                              ".json", ".xml", ".js",   ".css", ".ttf", ".rb"};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A path is left out when it lies under a skipped folder or ends in a skipped ending; the folders
// are checked first.
bool Skipped(std::string_view path) {
  for (const auto folder : kSkippedFolders) {
    if (StartsWith(path, folder)) return true;
  }
  for (const auto ending : kSkippedEndings) {
    if (EndsWith(path, ending)) return true;
  }
  return false;
}

// Blanks and tabs go from both ends and a carriage return from the end, so lines of a CRLF file
// compare equal.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// "Name <address>" -> "Name".
std::string MaintainerName(std::string_view maintainer) {
  // Only " <" with its blank starts the address; a maintainer field without one is kept whole,
  // just trimmed.
  if (const auto open = maintainer.find(" <"); open != std::string_view::npos) maintainer = maintainer.substr(0, open);
  return std::string(Trim(maintainer));
}

}  // namespace

// A blank line closes the current record, and so does the end of the text, so the last record
// needs no trailing blank line.
std::unordered_map<std::string, TVersionData> ParseDpkgStatus(std::string_view status) {
  std::unordered_map<std::string, TVersionData> packages;
  std::string name, architecture;
  TVersionData data;
  // A record with no Package field is dropped; after each record, name, architecture and data are
  // reset for the next one.
  const auto finish = [&] {
    if (!name.empty()) {
      packages.emplace(name, data);  // of several architectures, the first record speaks for the bare name
      if (!architecture.empty()) packages.emplace(name + ":" + architecture, data);
    }
    name.clear();
    architecture.clear();
    data = {};
  };
  std::size_t start = 0;
  // With `<=` the text after the last newline is still read, even when empty: for "a\n" a second
  // pass reads an empty line at offset 2 and closes the record.
  while (start <= status.size()) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(start, end - start);
    start = end + 1;
    if (Trim(line).empty()) {
      finish();
      continue;
    }
    // The remaining lines of Description are skipped this way, so only its first line is kept.
    if (line.front() == ' ' || line.front() == '\t') continue;  // a continuation line
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view field = line.substr(0, colon);
    const std::string value(Trim(line.substr(colon + 1)));
    if (field == "Package") {
      name = value;
    } else if (field == "Architecture") {
      architecture = value;
    } else if (field == "Version") {
      data.Version = value;
    } else if (field == "Maintainer") {
      data.Company = MaintainerName(value);
    } else if (field == "Description") {
      data.Description = value;
    }
  }
  finish();
  return packages;
}

// "/sbin/x" gains a "/usr" prefix and "/usr/sbin/x" loses its first four characters; a path under
// none of the folders gives an empty string, which Owner reads as no other spelling.
std::string MergedUsrSpelling(std::string_view path) {
  for (const auto folder : kMergedFolders) {
    if (StartsWith(path, folder)) return "/usr" + std::string(path);
    if (StartsWith(path, "/usr") && StartsWith(path.substr(4), folder)) return std::string(path.substr(4));
  }
  return {};
}

// A missing status file or info folder yields the empty index. Each list read adds its own
// FPackages entry, even when two lists match one record.
TDpkgIndex TDpkgIndex::Build(const std::string& dpkgFolder) {
  TDpkgIndex index;
  const auto status = ReadWholeFile(dpkgFolder + "/status");
  if (!status) return index;
  const auto packages = ParseDpkgStatus(*status);

  const std::string infoFolder = dpkgFolder + "/info";
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(infoFolder.c_str()), ::closedir);
  if (!folder) return index;
  while (const dirent* item = ::readdir(folder.get())) {
    const std::string_view file(item->d_name);
    // Names not ending in ".list", or that are only ".list", are passed over.
    if (!EndsWith(file, ".list") || file.size() == 5) continue;
    // "name.list" or "name:architecture.list".
    const std::string key(file.substr(0, file.size() - 5));
    auto package = packages.find(key);
    // The exact "name:architecture" key is tried first; failing that, "libfoo:amd64" falls back to
    // the bare "libfoo" record. A list with neither is skipped.
    if (package == packages.end()) package = packages.find(key.substr(0, key.find(':')));
    if (package == packages.end()) continue;
    const auto list = ReadWholeFile(infoFolder + "/" + std::string(file));
    if (!list) continue;
    index.FPackages.push_back(package->second);
    index.AddList(*list, static_cast<std::uint32_t>(index.FPackages.size() - 1));
  }
  return index;
}

void TDpkgIndex::AddList(std::string_view list, std::uint32_t package) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view path = Trim(list.substr(start, end - start));
    start = end + 1;
    if (path.empty() || path.front() != '/' || Skipped(path)) continue;
    // emplace keeps the first owner, so a path in two lists belongs to whichever list readdir
    // returned first.
    FOwners.emplace(std::string(path), package);
  }
}

const TVersionData* TDpkgIndex::Find(const std::string& path) const {
  const auto found = FOwners.find(path);
  // The pointer is into FPackages and lasts only while this index is neither rebuilt nor replaced.
  return found == FOwners.end() ? nullptr : &FPackages[found->second];
}

const TVersionData* TDpkgIndex::Owner(std::string_view path) const {
  if (path.empty()) return nullptr;
  if (const auto* data = Find(std::string(path))) return data;
  const std::string other = MergedUsrSpelling(path);
  return other.empty() ? nullptr : Find(other);
}

}  // namespace kestrum::platform
