#pragma once
// Application templates of the lab server: an application id and one or more
// alternatives, each a set of wildcard patterns over a process's image path,
// file description, company and file version.
#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/version_info.h"

namespace kestrum {

// A template element that lacks a required part ("id", "path", "company",
// "version" or "name") or has an id that is not a whole number.
class ETemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whole-text wildcard match: "*" is any run of characters (also none), "?" is
// exactly one character, anything else matches itself. Case counts here;
// templates lower-case both sides first. UTF-8 texts are matched by character
// (a byte that is not valid UTF-8 is one character of its own). There is no
// length limit. Time: O(n + m) for patterns whose runs between stars are at most
// 64 characters long, O((n + m) * ceil(k / 64)) in general, k the longest run;
// never exponential, whatever the pattern.
bool WildcardMatch(std::string_view AText, std::string_view APattern);
bool WildcardMatch(std::u32string_view AText, std::u32string_view APattern);

// The text as characters, lower-cased with the locale's (Unicode) rules, the way
// templates compare texts.
std::u32string LowerCaseForMatch(std::string_view AText);

// A process's texts, lower-cased once for matching against many templates.
struct TProcessMatchText {
  std::u32string Path;
  std::u32string Name;     // the file description
  std::u32string Company;
  std::u32string Version;

  static TProcessMatchText From(std::string_view AProcessPath, const platform::TVersionData& AVersion);
};

class TOneProcessTemplate {
 public:
  // Every pattern "*".
  TOneProcessTemplate();

  // Reads "path", "company", "version" and "name" (all required; ETemplateError).
  void LoadFromXML(const pugi::xml_node& ANode);
  // Path (any of the ";" alternatives), then name, company and version; case ignored.
  bool FitsProcess(const TProcessMatchText& AProcess) const;
  bool FitsProcess(std::string_view AProcessPath, const platform::TVersionData& AVersion) const;
  void Assign(const TOneProcessTemplate& ASource) { *this = ASource; }
  // "name path version company" (the patterns).
  std::string ToString() const;

  const std::string& CompanyTemplate() const { return FCompanyTemplate; }
  const std::string& NameTemplate() const { return FNameTemplate; }
  const std::string& PathTemplate() const { return FPathTemplate; }
  const std::string& VersionTemplate() const { return FVersionTemplate; }
  void SetCompanyTemplate(std::string_view AValue);
  void SetNameTemplate(std::string_view AValue);
  void SetVersionTemplate(std::string_view AValue);
  // Stores the path pattern; one with ";" is also split at every ";" (blanks
  // belong to the patterns).
  void SetPathTemplate(std::string_view AValue);
  bool HasPathAlternatives() const { return _sl.has_value(); }
  // The split path patterns; empty when the pattern holds no ";".
  const std::vector<std::string>& GetPathAlternatives() const;

 private:
  std::string FCompanyTemplate;
  std::string FNameTemplate;
  std::string FPathTemplate;
  std::string FVersionTemplate;
  std::optional<std::vector<std::string>> _sl;

  // The patterns lower-cased, kept with them so a census round does not redo it.
  std::u32string FCompanyMatch;
  std::u32string FNameMatch;
  std::vector<std::u32string> FPathMatch;  // the one pattern, or the alternatives
  std::u32string FVersionMatch;
};

class TProcessTemplate {
 public:
  // Empties the alternatives, then reads "id" and either every child "app" or, when
  // there is none, the element itself as the one alternative. ETemplateError when
  // a part is missing; the template is then left without alternatives.
  void LoadFromXML(const pugi::xml_node& ANode);
  // True when any alternative fits; false without alternatives.
  bool FitsProcess(const TProcessMatchText& AProcess) const;
  bool FitsProcess(std::string_view AProcessPath, const platform::TVersionData& AVersion) const;
  // Makes this template a copy of the source (id and alternatives).
  void Assign(const TProcessTemplate& ASource) { *this = ASource; }
  // "%6d " with the id, then every alternative's text followed by "\n\r".
  std::string ToString() const;

  std::int32_t FId = 0;
  std::vector<TOneProcessTemplate> FSimpleProcessTemplates;
};

// An owning list of templates.
using TProcessTemplateList = std::vector<TProcessTemplate>;

// The first template of the list, in list order, that fits; nullptr when none does.
const TProcessTemplate* FindFittingTemplate(const TProcessTemplateList& AList, const TProcessMatchText& AProcess);

}  // namespace kestrum
