/*
 * Reads the unattended setup's INI text into a flat list of section, key and value entries in file
 * order, and answers lookups from that list. Parse walks the text line by line, tracks the current
 * section header and stores each key line found inside a section. ReadString returns the first
 * entry whose section and key match without regard to case, so the first of two duplicate keys
 * counts.
 */
#include "manager/config_ini.h"

#include "common/crypto.h"
#include "common/settings_file.h"
#include "common/utils.h"

namespace kestrum {

namespace {

// Blanks only: a value keeps every other character the administrator wrote.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Strips one pair only when both ends carry the same quote character. A value wrapped in two
// single quotes loses them; a value opened with one kind of quote and closed with the other is
// kept whole, and so is a lone quote.
std::string_view WithoutQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

TConfigIni TConfigIni::LoadFromFile(const std::string& AFileName) {
  return Parse(BytesToString(TSettingsFile::Read(AFileName)));
}

TConfigIni TConfigIni::Parse(std::string_view AText) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  // The mark is skipped only at the very start of the text.
  if (AText.substr(0, kBom.size()) == kBom) AText.remove_prefix(kBom.size());
  TConfigIni ini;
  std::string section;
  bool inSection = false;
  while (!AText.empty()) {
    const auto end = AText.find('\n');
    // TrimBlanks also drops the CR of a CR LF ending, so such lines look the same as LF lines.
    std::string_view line = TrimBlanks(AText.substr(0, end));
    AText = end == std::string_view::npos ? std::string_view() : AText.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      // A header without "]" takes the rest of the line as its name, so "[Params" gives Params.
      // The name is trimmed, so "[ Params ]" matches as well.
      section = std::string(TrimBlanks(line.substr(1, close == std::string_view::npos ? line.size() - 1 : close - 1)));
      inSection = true;
      continue;
    }
    const auto equals = line.find('=');
    // Key lines before the first header are dropped. A header with an empty name still opens a
    // section.
    if (!inSection || equals == std::string_view::npos) continue;
    const std::string_view key = TrimBlanks(line.substr(0, equals));
    if (key.empty()) continue;
    // The line is split at the first "=", so "serverpassword=a=b" keeps "a=b". Blanks are trimmed
    // before the quotes are removed.
    ini.FEntries.push_back({section, std::string(key), std::string(WithoutQuotes(TrimBlanks(line.substr(equals + 1))))});
  }
  return ini;
}

std::optional<std::string> TConfigIni::ReadString(std::string_view ASection, std::string_view AKey) const {
  for (const auto& entry : FEntries) {
    if (SameText(entry.Section, ASection) && SameText(entry.Key, AKey)) return entry.Value;
  }
  return std::nullopt;
}

}  // namespace kestrum
