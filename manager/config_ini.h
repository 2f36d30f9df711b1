#pragma once
// The unattended setup's "config.ini", read as the system's profile reader reads
// an INI file: section and key names without regard to letter case, the first of
// two equal keys counts, a value is the text after the first "=" without the
// blanks around it and without one pair of enclosing quotes. Nothing else in a
// value is interpreted (no escapes, no lists), so a password stays as written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum {

class TConfigIni {
 public:
  // Raises std::runtime_error when the file cannot be read or is too large.
  static TConfigIni LoadFromFile(const std::string& AFileName);
  // Lines end with LF or CR LF; a leading byte-order mark is skipped; lines that
  // begin with ";" or "#" are comments; a line without "=" outside a section
  // header is ignored.
  static TConfigIni Parse(std::string_view AText);

  // nullopt when the section or the key is missing.
  std::optional<std::string> ReadString(std::string_view ASection, std::string_view AKey) const;

 private:
  struct TEntry {
    std::string Section;
    std::string Key;
    std::string Value;
  };
  std::vector<TEntry> FEntries;
};

}  // namespace kestrum
