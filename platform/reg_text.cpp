/*
 * Reads registry export text into a TDocument of one entry per logical line, edits single values
 * in it, and writes it back. Parse marks each line as Verbatim, Section, Value or Damaged, and
 * files each value under the folded key of the last readable section. It keeps each line's raw
 * text, so Serialise writes unchanged lines exactly as read. Change clears Raw on the entries it
 * makes or alters, so FormatEntry writes those afresh. Find, HasKey and Change compare keys and
 * names after TrimKey and Fold.
 */
#include "platform/reg_text.h"

#include <cstdint>

#include "platform/diagnostics.h"

namespace kestrum::platform::regtext {

namespace {

// Treated as Verbatim by Parse, and written as the first line when Change fills an empty document.
constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
// Only sections of this hive are accepted; the stored Key is the path after it.
constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";
// A file of garbage is reported in a few lines, not in thousands.
constexpr std::size_t kReportedLines = 20;

// Folds only 'A' to 'Z'; any other byte passes unchanged.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Key paths and value names compare without case, as the registry does. Only
// ASCII letters are folded: the system's own names are all ASCII.
std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = LowerAscii(c);
  return folded;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (LowerAscii(text[i]) != LowerAscii(prefix[i])) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// ---- Parsing ------------------------------------------------------------------

// A quoted text at the start of `text`; moves `text` past the closing quote.
bool ParseQuoted(std::string_view& text, std::string& out) {
  // Accepts only the escapes \\, \", \r and \n; any other escape, a backslash at the end, or a
  // missing closing quote fails. For the input "a\"b"=x, out becomes a"b and text is left at =x.
  if (text.empty() || text.front() != '"') return false;
  out.clear();
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= text.size()) return false;
      switch (text[i + 1]) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        default: return false;
      }
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseDWord(std::string_view text, std::uint32_t& out) {
  text = TrimSpace(text);
  // At most 8 hex digits, so the value fits 32 bits with no overflow; "0000002a" gives 42. There
  // is no 0x prefix.
  if (text.empty() || text.size() > 8) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  out = value;
  return true;
}

bool ParseHexBytes(std::string_view text, TBytes& out) {
  out.clear();
  text = TrimSpace(text);
  // "hex:" with nothing after it is an empty binary value, not an error.
  if (text.empty()) return true;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = TrimSpace(text.substr(0, comma));
    // Each item must be exactly two digits after trimming, so "a", "0a0" or a trailing comma (an
    // empty item) fails; "01, ff" gives the bytes 0x01 and 0xff.
    if (item.size() != 2) return false;
    const int high = HexDigit(item[0]);
    const int low = HexDigit(item[1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// `"name"=<data>` or `@=<data>` (the key's default value, name "").
bool ParseValue(std::string_view line, std::string& name, TRegValue& value) {
  if (!line.empty() && line.front() == '@') {
    name.clear();
    line.remove_prefix(1);
  } else if (!ParseQuoted(line, name)) {
    return false;
  }
  line = TrimSpace(line);
  if (line.empty() || line.front() != '=') return false;
  line = TrimSpace(line.substr(1));

  if (!line.empty() && line.front() == '"') {
    std::string text;
    // Only spaces or tabs may follow the closing quote.
    if (!ParseQuoted(line, text) || !TrimSpace(line).empty()) return false;
    value = TRegValue::FromString(std::move(text));
    return true;
  }
  if (StartsWithNoCase(line, "dword:")) {
    std::uint32_t number = 0;
    if (!ParseDWord(line.substr(6), number)) return false;
    // Resetting first keeps fields of an earlier value from lingering, so that equal values
    // compare equal.
    value = TRegValue{};
    value.Type = TRegValueType::DWord;
    value.DWord = number;
    return true;
  }
  if (StartsWithNoCase(line, "hex:")) {
    TBytes bytes;
    if (!ParseHexBytes(line.substr(4), bytes)) return false;
    value = TRegValue::FromBinary(std::move(bytes));
    return true;
  }
  // Any other type prefix makes the line Damaged.
  return false;
}

// A line continues only when it ends in a backslash and holds "=hex:", so a quoted string ending
// in a backslash is never joined to the next line.
bool IsContinued(std::string_view line) {
  if (line.empty() || line.back() != '\\') return false;
  for (std::size_t i = 0; i + 4 <= line.size(); ++i) {
    if (StartsWithNoCase(line.substr(i), "=hex:")) return true;
  }
  return false;
}

// A line that starts with a quote or a bracket fails this test, so the next value or section stops
// the join.
bool IsHexContinuation(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty()) return false;
  for (char c : line) {
    if (HexDigit(c) < 0 && c != ',' && c != ' ' && c != '\\') return false;
  }
  return true;
}

// Splits on '\n' and drops one '\r' before it. A final newline yields no empty line, so Serialise,
// which ends every entry with '\n', gives back the same number of lines; for example, "a\r\nb\n"
// gives {"a","b"}.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

TDocument Parse(std::string_view text, const std::string& path) {
  TDocument document;
  const auto lines = SplitLines(text);
  // A key is usable only after a section line that could be read.
  bool inSection = false;
  std::size_t damagedCount = 0;
  std::string currentKey;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Remembers the first physical line for the report, because joining continuation lines moves i
    // on.
    const std::size_t firstLine = i;
    TEntry entry;
    // Raw keeps the untrimmed line, so Serialise writes it back unchanged.
    entry.Raw = std::string(lines[i]);
    std::string_view line = lines[i];
    if (i == 0 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = TrimSpace(line);

    bool damaged = false;
    // Blank lines, comments and the header leave inSection as it was.
    if (line.empty() || line.front() == ';' || line == kHeader) {
      entry.Type = TEntry::Kind::Verbatim;
    } else if (line.front() == '[') {
      std::string_view inner = line.substr(1);
      // "[HKEY_LOCAL_MACHINE\SOFTWARE\X]" gives Key "SOFTWARE\X"; "[HKEY_LOCAL_MACHINE]" gives an
      // empty Key, the hive's root.
      if (inner.empty() || inner.back() != ']' || !StartsWithNoCase(inner, kHive)) {
        damaged = true;
      } else {
        inner.remove_suffix(1);
        inner.remove_prefix(kHive.size());
        if (!inner.empty() && inner.front() != '\\') {
          damaged = true;  // another hive that merely starts alike
        } else {
          entry.Type = TEntry::Kind::Section;
          entry.Key = std::string(TrimKey(inner));
          entry.FoldedKey = Fold(entry.Key);
          currentKey = entry.FoldedKey;
          inSection = true;
        }
      }
      // After a section line that cannot be read, the values below it become Damaged instead of
      // being filed under the previous key.
      if (damaged) inSection = false;
    } else if (line.front() == '"' || line.front() == '@') {
      // A long binary value may go on over lines ending in a backslash.
      std::string joined(line);
      // Each join drops the trailing backslash and appends the trimmed next line. Raw collects
      // every physical line, joined by '\n', so the entry is written back as it was read.
      while (IsContinued(joined) && i + 1 < lines.size() && IsHexContinuation(lines[i + 1])) {
        joined.pop_back();
        ++i;
        joined += TrimSpace(lines[i]);
        entry.Raw += '\n';
        entry.Raw += lines[i];
      }
      // A value outside any readable section is Damaged even when it parses.
      if (inSection && ParseValue(joined, entry.Name, entry.Value)) {
        entry.Type = TEntry::Kind::Value;
        entry.FoldedKey = currentKey;
      } else {
        damaged = true;
      }
    } else {
      damaged = true;
    }

    if (damaged) {
      entry.Type = TEntry::Kind::Damaged;
      // The line itself is not repeated: the store holds secrets.
      if (++damagedCount <= kReportedLines) {
        ReportProblem("Key store \"" + path + "\", line " + std::to_string(firstLine + 1) +
                      ": the line cannot be read and is skipped");
      }
    }
    document.push_back(std::move(entry));
  }
  // With 25 damaged lines, 20 are reported one by one and then "5 more lines".
  if (damagedCount > kReportedLines) {
    ReportProblem("Key store \"" + path + "\": " + std::to_string(damagedCount - kReportedLines) +
                  " more lines cannot be read and are skipped");
  }
  return document;
}

namespace {

// ---- Writing the text form ---------------------------------------------------

std::string Quote(std::string_view text) {
  // The inverse of ParseQuoted's escapes, so a text quoted here parses back to the same string.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::string FormatValue(const std::string& name, const TRegValue& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line = name.empty() ? std::string("@") : Quote(name);
  line += '=';
  switch (value.Type) {
    case TRegValueType::String:
      line += Quote(value.Text);
      break;
    case TRegValueType::DWord:
      line += "dword:";
      // Always eight lowercase digits, most significant first: 42 gives dword:0000002a.
      for (int shift = 28; shift >= 0; shift -= 4) line += kDigits[(value.DWord >> shift) & 0xF];
      break;
    case TRegValueType::Binary:
      line += "hex:";
      for (std::size_t i = 0; i < value.Binary.size(); ++i) {
        if (i > 0) line += ',';
        // Two lowercase digits per byte, comma-separated, all on one line with no continuation.
        line += kDigits[value.Binary[i] >> 4];
        line += kDigits[value.Binary[i] & 0xF];
      }
      break;
  }
  return line;
}

std::string FormatEntry(const TEntry& entry) {
  // A non-empty Raw means the entry is as read (Damaged ones included) and is written unchanged. A
  // Verbatim entry with empty Raw, such as the blank line Change adds, is written as an empty
  // line.
  if (!entry.Raw.empty() || entry.Type == TEntry::Kind::Verbatim) return entry.Raw;
  if (entry.Type == TEntry::Kind::Section) {
    // An empty key gives the bare hive section.
    return entry.Key.empty() ? "[" + std::string(kHive) + "]" : "[" + std::string(kHive) + "\\" + entry.Key + "]";
  }
  return FormatValue(entry.Name, entry.Value);
}

}  // namespace

std::string Serialise(const TDocument& document) {
  std::string text;
  for (const auto& entry : document) {
    text += FormatEntry(entry);
    text += '\n';
  }
  return text;
}

namespace {

bool IsSectionLine(const TEntry& entry) {
  if (entry.Type == TEntry::Kind::Section) return true;
  // A damaged line starting with '[' still ends the block of the section above it, so Change never
  // places a value below a broken header.
  return entry.Type == TEntry::Kind::Damaged && TrimSpace(entry.Raw).starts_with('[');
}

bool IsBlank(const TEntry& entry) { return entry.Type == TEntry::Kind::Verbatim && TrimSpace(entry.Raw).empty(); }

bool Matches(const TEntry& entry, const std::string& foldedKey, const std::string& foldedName) {
  return entry.Type == TEntry::Kind::Value && entry.FoldedKey == foldedKey && Fold(entry.Name) == foldedName;
}

}  // namespace

bool Change(TDocument& document, std::string_view key, std::string_view name, const TRegValue* value) {
  // The trimmed key is used both for matching and as the Key of any new section.
  key = TrimKey(key);
  const std::string foldedKey = Fold(key);
  const std::string foldedName = Fold(name);

  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < document.size(); ++i) {
    if (Matches(document[i], foldedKey, foldedName)) found.push_back(i);
  }

  // Only the field of the value's type is kept, so that equal values compare equal.
  std::optional<TRegValue> canonical;
  if (value != nullptr) {
    // Rebuilding through the From* constructors drops any other fields the caller's value carried.
    canonical = value->Type == TRegValueType::String  ? TRegValue::FromString(value->Text)
                 : value->Type == TRegValueType::Binary ? TRegValue::FromBinary(value->Binary)
                                                        : TRegValue::FromInteger(static_cast<std::int32_t>(value->DWord));
    value = &*canonical;
  }

  bool changed = false;
  bool present = false;
  // The last match is updated in place, keeping its position; clearing Raw makes Serialise format
  // it afresh.
  if (value != nullptr && !found.empty()) {
    // The last occurrence is the one read; earlier duplicates go, so the file says one thing.
    TEntry& last = document[found.back()];
    if (!(last.Value == *value)) {
      last.Value = *value;
      last.Raw.clear();
      changed = true;
    }
    found.pop_back();
    present = true;
  }
  // Erasing from the back keeps the remaining indices valid. With three matches and a value, the
  // last is updated and the other two erased; with nullptr, all three go.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    document.erase(document.begin() + static_cast<std::ptrdiff_t>(*it));
    changed = true;
  }
  // Removing an absent value returns false, and so does setting an unchanged value that has no
  // duplicates.
  if (value == nullptr || present) return changed;

  TEntry entry;
  entry.Type = TEntry::Kind::Value;
  entry.FoldedKey = foldedKey;
  entry.Name = std::string(name);
  entry.Value = *value;

  // The insert goes into the last Section entry with that key.
  std::size_t section = document.size();
  for (std::size_t i = 0; i < document.size(); ++i) {
    if (document[i].Type == TEntry::Kind::Section && document[i].FoldedKey == foldedKey) section = i;
  }
  if (section < document.size()) {
    // Moves to the next section line, then back over trailing blank lines. For [A], "x"=..., a
    // blank line, [B], the new value lands right after "x" and the blank separator stays below it.
    std::size_t end = section + 1;
    while (end < document.size() && !IsSectionLine(document[end])) ++end;
    while (end > section + 1 && IsBlank(document[end - 1])) --end;
    document.insert(document.begin() + static_cast<std::ptrdiff_t>(end), std::move(entry));
    return true;
  }

  if (document.empty()) {
    TEntry header;
    header.Raw = std::string(kHeader);
    document.push_back(std::move(header));
  }
  // A blank line separates the new section from what came before.
  if (!IsBlank(document.back())) document.push_back(TEntry{});
  TEntry newSection;
  newSection.Type = TEntry::Kind::Section;
  newSection.Key = std::string(key);
  newSection.FoldedKey = foldedKey;
  document.push_back(std::move(newSection));
  document.push_back(std::move(entry));
  return true;
}

std::string_view TrimKey(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  return key;
}

// With only [HKEY_LOCAL_MACHINE\SOFTWARE\X\Y], "SOFTWARE\X" exists but "SOFTWARE\XY" does not,
// since the character after the prefix must be a backslash. An empty key exists once any section
// does.
bool HasKey(const TDocument& document, std::string_view key) {
  const std::string folded = Fold(TrimKey(key));
  for (const auto& entry : document) {
    if (entry.Type != TEntry::Kind::Section) continue;
    if (entry.FoldedKey == folded) return true;
    if (folded.empty() || (entry.FoldedKey.size() > folded.size() && entry.FoldedKey.starts_with(folded) &&
                           entry.FoldedKey[folded.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

std::optional<TRegValue> Find(const TDocument& document, std::string_view key, std::string_view name) {
  // Scans every entry, so a later duplicate overrides earlier ones; nullopt when none matches.
  const std::string foldedKey = Fold(TrimKey(key));
  const std::string foldedName = Fold(name);
  std::optional<TRegValue> value;
  for (const auto& entry : document) {
    if (Matches(entry, foldedKey, foldedName)) value = entry.Value;
  }
  return value;
}

}  // namespace kestrum::platform::regtext
