/*
 * Matches processes against application templates loaded from XML. Texts are decoded from UTF-8
 * and lowered by LowerCaseForMatch: template fields once when a setter runs, process texts once in
 * TProcessMatchText::From. Each comparison is then a wildcard match over characters, where "*"
 * spans any run and "?" one character. A TOneProcessTemplate fits when any of its path patterns
 * and all of its name, company and version patterns match. A TProcessTemplate fits when any
 * alternative does, and FindFittingTemplate returns the first fitting template in list order.
 */
#include "service/appcontrol/process_template.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <unordered_map>

#include "common/utils.h"

namespace kestrum {

namespace {

// UTF-8 to characters. A byte that does not start a valid sequence stands for
// itself as U+DC80..U+DCFF (a lone surrogate, which valid UTF-8 never yields), so
// such texts still compare byte for byte.
std::u32string DecodeUtf8(std::string_view AText) {
  std::u32string out;
  out.reserve(AText.size());
  std::size_t i = 0;
  while (i < AText.size()) {
    const auto byte = static_cast<unsigned char>(AText[i]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    // Bytes below 0x80 are always valid, so every byte that fails is 0x80 or more and maps into
    // U+DC80..U+DCFF.
    if (byte < 0x80) {
      length = 1, code = byte;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2, code = byte & 0x1F, minimum = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3, code = byte & 0x0F, minimum = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4, code = byte & 0x07, minimum = 0x10000;
    }
    // A sequence cut off by the end of the text fails here, before any byte past the end is read.
    bool valid = length > 0 && i + length <= AText.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(AText[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, 0xC0 0x80 builds
    // code 0, which is below its minimum 0x80.
    valid = valid && code >= minimum && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (valid) {
      out.push_back(code);
      i += length;
    } else {
      out.push_back(0xDC00 + byte);
      // Only one byte is consumed on failure, so a valid sequence starting at the next byte still
      // decodes: 0xC3 followed by "A" gives U+DCC3, then "A".
      ++i;
    }
  }
  return out;
}

// Unicode case mapping comes with the C.UTF-8 locale; without it, ASCII only.
char32_t LowerChar(char32_t AChar) {
  // Created once, on first use; when the locale is unavailable, the null result selects the ASCII
  // branch on every call.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (AChar >= 0xDC80 && AChar <= 0xDCFF) return AChar;  // a stray byte, not a letter
  if (utf8 != static_cast<locale_t>(nullptr)) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(AChar), utf8));
  return AChar >= U'A' && AChar <= U'Z' ? AChar + (U'a' - U'A') : AChar;
}

bool CharMatches(char32_t AText, char32_t APattern) { return APattern == U'?' || APattern == AText; }

bool RunMatchesAt(std::u32string_view AText, std::size_t AAt, std::u32string_view ARun) {
  for (std::size_t i = 0; i < ARun.size(); ++i) {
    if (!CharMatches(AText[AAt + i], ARun[i])) return false;
  }
  return true;
}

// The leftmost place at or after AFrom where ARun (no "*", perhaps "?") matches
// and ends at or before ATo; npos when there is none. Shift-And over words of 64
// bits: one pass over the text, ceil(|ARun| / 64) word operations per character.
std::size_t FindRun(std::u32string_view AText, std::size_t AFrom, std::size_t ATo, std::u32string_view ARun) {
  const std::size_t m = ARun.size();
  if (m == 0) return AFrom;
  if (ATo < AFrom || ATo - AFrom < m) return std::u32string_view::npos;
  const std::size_t words = (m + 63) / 64;
  using TMask = std::vector<std::uint64_t>;
  TMask any(words, 0);  // the "?" positions: they match every character
  for (std::size_t i = 0; i < m; ++i) {
    if (ARun[i] == U'?') any[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  std::unordered_map<char32_t, TMask> masks;
  for (std::size_t i = 0; i < m; ++i) {
    if (ARun[i] == U'?') continue;
    // Each character's mask starts as a copy of the "?" mask, so "?" positions accept every
    // character. A character absent from the run uses the "?" mask alone.
    auto [it, added] = masks.try_emplace(ARun[i], any);
    it->second[i / 64] |= std::uint64_t{1} << (i % 64);
  }
  const std::uint64_t last = std::uint64_t{1} << ((m - 1) % 64);
  TMask state(words, 0);
  // Bit i of state is set when the run's first i+1 characters match ending at j. Example: run
  // "a?c" over "abc" gives state 001, 010, 100; the last bit is set at j=2, so the match starts at
  // 2+1-3=0.
  for (std::size_t j = AFrom; j < ATo; ++j) {
    const auto found = masks.find(AText[j]);
    const TMask& mask = found == masks.end() ? any : found->second;
    std::uint64_t carry = 1;  // a match may start at every character
    for (std::size_t w = 0; w < words; ++w) {
      // The bit shifted out of word w moves into bit 0 of word w+1, so a run longer than 64
      // characters shifts as one long mask.
      const std::uint64_t next = state[w] >> 63;
      state[w] = ((state[w] << 1) | carry) & mask[w];
      carry = next;
    }
    if (state[words - 1] & last) return j + 1 - m;
  }
  return std::u32string_view::npos;
}

// Every ";" splits, empty parts included: "a;;b" gives "a", "" and "b". A trailing ";" gives a
// last empty part, and an empty text gives one empty part.
std::vector<std::string> SplitAtSemicolons(std::string_view AText) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = AText.find(';', start);
    parts.emplace_back(AText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string RequiredText(const pugi::xml_node& ANode, const char* AName) {
  const pugi::xml_node child = ANode.child(AName);
  // The error names the node's id attribute as written, which is empty when the node has none.
  if (!child) {
    throw ETemplateError(fmt::format("Application template {} has no \"{}\"",
                                     ANode.attribute("id").as_string(), AName));
  }
  return child.text().as_string();
}

}  // namespace

// The pattern is cut at every "*" into runs. The first run must match at the start
// and the last at the end; each run between them goes to its leftmost place after
// the previous one. Taking the leftmost place never loses a match (it leaves the
// most text for the runs after it), so no run is ever tried twice and the text is
// read once: no backtracking at all.
bool WildcardMatch(std::u32string_view AText, std::u32string_view APattern) {
  const std::size_t firstStar = APattern.find(U'*');
  if (firstStar == std::u32string_view::npos) {
    return AText.size() == APattern.size() && RunMatchesAt(AText, 0, APattern);
  }
  const std::size_t lastStar = APattern.rfind(U'*');
  const std::u32string_view head = APattern.substr(0, firstStar);
  const std::u32string_view tail = APattern.substr(lastStar + 1);
  // Without this check, head and tail could overlap: "ab*ba" against "aba" would match both ends
  // although the text is one character too short.
  if (head.size() + tail.size() > AText.size()) return false;
  if (!RunMatchesAt(AText, 0, head) || !RunMatchesAt(AText, AText.size() - tail.size(), tail)) return false;

  std::size_t position = head.size();
  const std::size_t end = AText.size() - tail.size();
  std::size_t start = firstStar + 1;
  // Example: "a*b*c" against "axbyc". Head "a" and tail "c" fit, the middle run "b" is found at 2
  // within [1, 4), and position moves to 3. The loop ends once start passes the last star.
  while (start <= lastStar) {
    const std::size_t star = APattern.find(U'*', start);
    const std::u32string_view run = APattern.substr(start, star - start);
    // Adjacent stars give an empty run, which matches anywhere and moves nothing.
    if (!run.empty()) {
      const std::size_t at = FindRun(AText, position, end, run);
      if (at == std::u32string_view::npos) return false;
      position = at + run.size();
    }
    start = star + 1;
  }
  return true;
}

bool WildcardMatch(std::string_view AText, std::string_view APattern) {
  return WildcardMatch(DecodeUtf8(AText), DecodeUtf8(APattern));
}

std::u32string LowerCaseForMatch(std::string_view AText) {
  std::u32string text = DecodeUtf8(AText);
  for (char32_t& c : text) c = LowerChar(c);
  return text;
}

TProcessMatchText TProcessMatchText::From(std::string_view AProcessPath, const platform::TVersionData& AVersion) {
  return TProcessMatchText{LowerCaseForMatch(AProcessPath), LowerCaseForMatch(AVersion.Description),
                           LowerCaseForMatch(AVersion.Company), LowerCaseForMatch(AVersion.Version)};
}

// ---- One alternative -----------------------------------------------------------------

TOneProcessTemplate::TOneProcessTemplate() {
  // Every field starts as "*", so a field left unset fits any text, including an empty one.
  SetCompanyTemplate("*");
  SetNameTemplate("*");
  SetPathTemplate("*");
  SetVersionTemplate("*");
}

void TOneProcessTemplate::SetCompanyTemplate(std::string_view AValue) {
  FCompanyTemplate = AValue;
  FCompanyMatch = LowerCaseForMatch(AValue);
}

void TOneProcessTemplate::SetNameTemplate(std::string_view AValue) {
  FNameTemplate = AValue;
  FNameMatch = LowerCaseForMatch(AValue);
}

void TOneProcessTemplate::SetVersionTemplate(std::string_view AValue) {
  FVersionTemplate = AValue;
  FVersionMatch = LowerCaseForMatch(AValue);
}

void TOneProcessTemplate::SetPathTemplate(std::string_view AValue) {
  FPathTemplate = AValue;
  FPathMatch.clear();
  // A single path keeps no alternatives list, so GetPathAlternatives returns an empty list for it.
  // With ";", each part becomes its own pattern, and an empty part matches only an empty path.
  if (AValue.find(';') == std::string_view::npos) {
    _sl.reset();
    FPathMatch.push_back(LowerCaseForMatch(AValue));
    return;
  }
  _sl = SplitAtSemicolons(AValue);
  for (const std::string& part : *_sl) FPathMatch.push_back(LowerCaseForMatch(part));
}

const std::vector<std::string>& TOneProcessTemplate::GetPathAlternatives() const {
  static const std::vector<std::string> none;
  return _sl ? *_sl : none;
}

void TOneProcessTemplate::LoadFromXML(const pugi::xml_node& ANode) {
  // All four first, so a template missing one is not left half loaded.
  const std::string path = RequiredText(ANode, "path");
  const std::string company = RequiredText(ANode, "company");
  const std::string version = RequiredText(ANode, "version");
  const std::string name = RequiredText(ANode, "name");
  SetPathTemplate(path);
  SetCompanyTemplate(company);
  SetVersionTemplate(version);
  SetNameTemplate(name);
}

bool TOneProcessTemplate::FitsProcess(const TProcessMatchText& AProcess) const {
  bool pathFits = false;
  // A path fits when any one alternative matches; the other three fields are checked only after
  // that.
  for (const std::u32string& pattern : FPathMatch) {
    if (WildcardMatch(AProcess.Path, pattern)) {
      pathFits = true;
      break;
    }
  }
  return pathFits && WildcardMatch(AProcess.Name, FNameMatch) && WildcardMatch(AProcess.Company, FCompanyMatch) &&
         WildcardMatch(AProcess.Version, FVersionMatch);
}

bool TOneProcessTemplate::FitsProcess(std::string_view AProcessPath, const platform::TVersionData& AVersion) const {
  return FitsProcess(TProcessMatchText::From(AProcessPath, AVersion));
}

std::string TOneProcessTemplate::ToString() const {
  return fmt::format("{} {} {} {}", FNameTemplate, FPathTemplate, FVersionTemplate, FCompanyTemplate);
}

// ---- A template ---------------------------------------------------------------------

void TProcessTemplate::LoadFromXML(const pugi::xml_node& ANode) {
  // Cleared first, so a load that throws later leaves no alternatives. An error in an alternative
  // still leaves FId at the new value.
  FSimpleProcessTemplates.clear();
  const auto id = TryStrToInt(Trim(ANode.attribute("id").as_string()));
  if (!id) {
    throw ETemplateError(fmt::format("Application template has no valid \"id\" (\"{}\")",
                                     ANode.attribute("id").as_string()));
  }
  FId = *id;
  std::vector<TOneProcessTemplate> alternatives;
  // When the node has any "app" children, only they are read; otherwise the node itself is the
  // sole alternative.
  if (ANode.child("app")) {
    for (const pugi::xml_node app : ANode.children("app")) alternatives.emplace_back().LoadFromXML(app);
  } else {
    alternatives.emplace_back().LoadFromXML(ANode);
  }
  FSimpleProcessTemplates = std::move(alternatives);
}

bool TProcessTemplate::FitsProcess(const TProcessMatchText& AProcess) const {
  // A template with no alternatives never fits.
  for (const TOneProcessTemplate& alternative : FSimpleProcessTemplates) {
    if (alternative.FitsProcess(AProcess)) return true;
  }
  return false;
}

bool TProcessTemplate::FitsProcess(std::string_view AProcessPath, const platform::TVersionData& AVersion) const {
  return FitsProcess(TProcessMatchText::From(AProcessPath, AVersion));
}

std::string TProcessTemplate::ToString() const {
  std::string text = fmt::format("{:6} ", FId);
  for (const TOneProcessTemplate& alternative : FSimpleProcessTemplates) text += alternative.ToString() + "\n\r";
  return text;
}

const TProcessTemplate* FindFittingTemplate(const TProcessTemplateList& AList, const TProcessMatchText& AProcess) {
  for (const TProcessTemplate& item : AList) {
    if (item.FitsProcess(AProcess)) return &item;
  }
  return nullptr;
}

}  // namespace kestrum
