#include "service/appcontrol/process_template.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace kestrum {
namespace {

// The plain definition, by dynamic programming over (text, pattern) positions:
// slow, but obviously right, to check the fast matcher against.
bool ReferenceMatch(const std::string& text, const std::string& pattern) {
  std::vector<std::vector<char>> fits(text.size() + 1, std::vector<char>(pattern.size() + 1, 0));
  fits[text.size()][pattern.size()] = 1;
  for (std::size_t t = text.size() + 1; t-- > 0;) {
    for (std::size_t p = pattern.size(); p-- > 0;) {
      if (pattern[p] == '*') {
        fits[t][p] = fits[t][p + 1] || (t < text.size() && fits[t + 1][p]);
      } else {
        fits[t][p] = t < text.size() && (pattern[p] == '?' || pattern[p] == text[t]) && fits[t + 1][p + 1];
      }
    }
  }
  return fits[0][0] != 0;
}

TEST(WildcardMatch, Table) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"x", "x**", true},          {"x", "x*", true},          {"", "*", true},
      {"", "**", true},            {"", "", true},             {"a", "", false},
      {"", "a", false},            {"", "?", false},           {"abc", "a?c", true},
      {"ac", "a?c", false},        {"a", "a*", true},          {"abc", "*c", true},
      {"abcbc", "*bc", true},      {"abcd", "a*c", false},     {"abc", "ABC", false},
      {"aaab", "*aab", true},      {"abab", "*ab*ab", true},   {"ab", "*ab*ab", false},
      {"abc", "*abc*c", false},    {"xaybzc", "*a?b*c", true}, {"xaybzc", "*a?b*d", false},
      {"mississippi", "m*iss*iss*ppi", true},                  {"mississippi", "m*iss*iss*iss*ppi", false},
      {"a*b", "a*b", true},        {"a?b", "a?b", true},       {"abc", "abc?", false},
      {"é", "?", true},            {"aé", "a?", true},         {"aé", "a??", false},
      {"\xff", "?", true},         {"\xffz", "\xff*", true},   {"\xfe", "\xff", false},
  };
  for (const auto& [text, pattern, expected] : cases) {
    EXPECT_EQ(WildcardMatch(text, pattern), expected) << "\"" << text << "\" against \"" << pattern << "\"";
  }
}

// Random texts and patterns over a small alphabet, so that runs repeat and
// overlap; long ones too, so that runs pass the 64 characters of one word.
TEST(WildcardMatch, AgreesWithTheDefinition) {
  std::mt19937 random(20240305);
  auto make = [&](std::size_t length, const std::string& alphabet) {
    std::string s;
    for (std::size_t i = 0; i < length; ++i) s += alphabet[random() % alphabet.size()];
    return s;
  };
  int matched = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool longer = round % 4 == 0;
    const std::string text = make(random() % (longer ? 300 : 12), "ab");
    std::string pattern;
    if (longer && !text.empty()) {
      // A pattern made from the text, so that long runs match for real.
      pattern = text;
      for (int edits = random() % 5; edits > 0; --edits) {
        pattern[random() % pattern.size()] = "*?ab"[random() % 4];
      }
    } else {
      pattern = make(random() % 10, "ab*??*");
    }
    const bool expected = ReferenceMatch(text, pattern);
    matched += expected;
    ASSERT_EQ(WildcardMatch(text, pattern), expected) << "\"" << text << "\" against \"" << pattern << "\"";
  }
  EXPECT_GT(matched, 400) << "the cases must exercise matches as well as failures";
}

// Patterns that make a backtracking matcher take exponential (or long polynomial)
// time: these sizes would not finish with one.
TEST(WildcardMatch, PathologicalPatternsFinish) {
  const std::string text(200000, 'a');
  EXPECT_FALSE(WildcardMatch(text, "*a*a*a*a*a*b"));
  EXPECT_TRUE(WildcardMatch(text, "*a*a*a*a*a*a"));
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "*a";
  EXPECT_FALSE(WildcardMatch(text, many + "*b"));
  EXPECT_TRUE(WildcardMatch(text, many + "*"));
  EXPECT_FALSE(WildcardMatch(text, "*" + std::string(3000, '?') + "b*"));
  EXPECT_FALSE(WildcardMatch(text, "*" + std::string(5000, 'a') + "b*"));
}

TEST(WildcardMatch, NoLengthLimit) {
  const std::string folder = "/opt/" + std::string(400, 'x') + "/";
  EXPECT_TRUE(WildcardMatch(folder + "app", "/opt/*/app"));
  EXPECT_FALSE(WildcardMatch(folder + "app", "/opt/*/apq"));
  EXPECT_TRUE(WildcardMatch(folder + "app", folder + "app"));
}

platform::TVersionData Version(std::string company, std::string description, std::string version) {
  return platform::TVersionData{std::move(company), std::move(description), std::move(version)};
}

TOneProcessTemplate Alternative(std::string_view path, std::string_view name = "*", std::string_view company = "*",
                                std::string_view version = "*") {
  TOneProcessTemplate one;
  one.SetPathTemplate(path);
  one.SetNameTemplate(name);
  one.SetCompanyTemplate(company);
  one.SetVersionTemplate(version);
  return one;
}

TEST(ProcessTemplate, MatchingAProcess) {
  const auto any = Version("", "", "");
  struct Case {
    TOneProcessTemplate Template;
    std::string Path;
    platform::TVersionData Data;
    bool Fits;
  };
  const std::vector<Case> cases = {
      {Alternative("c:\\program files\\*\\app.exe"), "C:\\Program Files\\Vendor\\App.exe", any, true},
      {Alternative("/opt/*/bin/app"), "/OPT/Vendor/bin/APP", any, true},
      {Alternative("*/game;*/game64"), "/usr/games/game64", any, true},
      {Alternative("*/game;*/game64"), "/usr/games/game", any, true},
      {Alternative("*/game;*/game64"), "/usr/games/game32", any, false},
      {Alternative("*/game; */game64"), "/usr/games/game64", any, false},  // the blank belongs to the pattern
      {Alternative("*", "*"), "/bin/x", Version("", "", ""), true},
      {Alternative("*", ""), "/bin/x", Version("", "", ""), true},
      {Alternative("*", ""), "/bin/x", Version("", "Editor", ""), false},
      {Alternative("*", "*", "*", "1.*"), "/bin/x", Version("", "", ""), false},
      {Alternative("*", "*", "*", "1.*"), "/bin/x", Version("", "", "1.2"), true},
      {Alternative("*", "äpfel*"), "/bin/x", Version("", "ÄPFEL Editor", ""), true},
      {Alternative("*", "*", "gnu*"), "/bin/x", Version("GNU Project", "", ""), true},
      {Alternative("*", "*", "gnu*"), "/bin/x", Version("The GNU Project", "", ""), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.Template.FitsProcess(c.Path, c.Data), c.Fits) << c.Template.ToString() << " with " << c.Path;
  }
}

TEST(ProcessTemplate, LoadsAlternativesFromXml) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(R"(<app_cache>
      <application id="42"><app><path>*/gimp</path><company>*</company><version>2.*</version><name>*</name></app>
        <note/><app><path>*/krita;*/krita-bin</path><company>*</company><version>*</version><name/></app></application>
      <application id=" 7 "><path>*/steam</path><company>Valve*</company><version>*</version><name>*</name></application>
    </app_cache>)"));
  TProcessTemplate two;
  two.LoadFromXML(doc.first_child().first_child());
  EXPECT_EQ(two.FId, 42);
  ASSERT_EQ(two.FSimpleProcessTemplates.size(), 2u);
  EXPECT_FALSE(two.FSimpleProcessTemplates[0].HasPathAlternatives());
  EXPECT_EQ(two.FSimpleProcessTemplates[1].GetPathAlternatives(), (std::vector<std::string>{"*/krita", "*/krita-bin"}));
  EXPECT_TRUE(two.FitsProcess("/usr/bin/gimp", Version("", "GIMP", "2.10")));
  EXPECT_TRUE(two.FitsProcess("/usr/bin/krita-bin", Version("", "", "")));
  EXPECT_FALSE(two.FitsProcess("/usr/bin/krita-bin", Version("", "Krita", "")));
  EXPECT_FALSE(two.FitsProcess("/usr/bin/gimp", Version("", "GIMP", "3.0")));
  EXPECT_EQ(two.ToString(), "    42 * */gimp 2.* *\n\r */krita;*/krita-bin * *\n\r");

  TProcessTemplate direct;
  direct.LoadFromXML(doc.first_child().last_child());
  EXPECT_EQ(direct.FId, 7);
  ASSERT_EQ(direct.FSimpleProcessTemplates.size(), 1u);
  EXPECT_TRUE(direct.FitsProcess("/opt/steam", Version("Valve Corp.", "", "")));

  // The list picks the first template that fits.
  const TProcessTemplateList list = {direct, two};
  const auto match = TProcessMatchText::From("/usr/bin/gimp", Version("", "", "2.1"));
  ASSERT_NE(FindFittingTemplate(list, match), nullptr);
  EXPECT_EQ(FindFittingTemplate(list, match)->FId, 42);
  EXPECT_EQ(FindFittingTemplate(list, TProcessMatchText::From("/bin/sh", Version("", "", ""))), nullptr);
  EXPECT_FALSE(TProcessTemplate().FitsProcess("/bin/sh", Version("", "", "")));
}

TEST(ProcessTemplate, BadTemplatesAreRefused) {
  const std::vector<const char*> bad = {
      R"(<application><path>*</path><company>*</company><version>*</version><name>*</name></application>)",
      R"(<application id="x1"><path>*</path><company>*</company><version>*</version><name>*</name></application>)",
      R"(<application id="99999999999"><path>*</path><company>*</company><version>*</version><name>*</name></application>)",
      R"(<application id="3"><path>*</path><company>*</company><version>*</version></application>)",
      R"(<application id="3"><app><path>*</path><company>*</company><version>*</version><name>*</name></app>
         <app><path>*</path></app></application>)",
  };
  for (const char* text : bad) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(text));
    TProcessTemplate loaded;
    loaded.FSimpleProcessTemplates.emplace_back();
    EXPECT_THROW(loaded.LoadFromXML(doc.first_child()), ETemplateError) << text;
    EXPECT_TRUE(loaded.FSimpleProcessTemplates.empty()) << "no half-loaded template: " << text;
  }
}

TEST(ProcessTemplate, AssignMakesACopy) {
  TProcessTemplate source;
  source.FId = 5;
  source.FSimpleProcessTemplates = {Alternative("*/a;*/b")};
  TProcessTemplate target;
  target.FId = 9;
  target.FSimpleProcessTemplates = {Alternative("*")};
  target.Assign(source);
  EXPECT_EQ(target.FId, 5);
  ASSERT_EQ(target.FSimpleProcessTemplates.size(), 1u) << "the source's alternatives, not added to the old ones";
  EXPECT_FALSE(target.FitsProcess("/bin/c", Version("", "", "")));
  source.FSimpleProcessTemplates[0].SetPathTemplate("*");
  EXPECT_TRUE(target.FSimpleProcessTemplates[0].HasPathAlternatives()) << "the copy stands on its own";
  EXPECT_TRUE(target.FitsProcess("/x/b", Version("", "", "")));

  TOneProcessTemplate fresh;
  EXPECT_EQ(fresh.ToString(), "* * * *");
  fresh.SetPathTemplate("a;b");
  fresh.SetPathTemplate("c");
  EXPECT_FALSE(fresh.HasPathAlternatives());
  EXPECT_TRUE(fresh.GetPathAlternatives().empty());
}

}  // namespace
}  // namespace kestrum
