#pragma once
// The text form of a registry export file, as a list of its lines: parsing,
// changing one value and writing it back. Lines that cannot be read are kept as
// they are, so that rewriting the file never loses what a person put there.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/key_store.h"

namespace kestrum::platform::regtext {

struct TEntry {
  enum class Kind { Verbatim, Section, Value, Damaged };
  Kind Type = Kind::Verbatim;
  std::string Raw;        // the text as read; empty for an entry made by a change
  std::string FoldedKey;  // Section, Value: the key the entry belongs to, without case
  std::string Key;        // Section: the path as written
  std::string Name;       // Value: the name as written
  TRegValue Value;
};

using TDocument = std::vector<TEntry>;

// Every damaged line is reported through ReportProblem with `source` and its number.
TDocument Parse(std::string_view text, const std::string& source);
std::string Serialise(const TDocument& document);

// "\\HARDWARE\\X\\" and "HARDWARE\\X" name the same key.
std::string_view TrimKey(std::string_view key);
// A key exists when it or a key below it has a section, as in the registry.
bool HasKey(const TDocument& document, std::string_view key);
// The last occurrence counts, as when the file is imported.
std::optional<TRegValue> Find(const TDocument& document, std::string_view key, std::string_view name);
// Sets (value given) or removes (nullptr) a value; false when nothing changed.
bool Change(TDocument& document, std::string_view key, std::string_view name, const TRegValue* value);

}  // namespace kestrum::platform::regtext
