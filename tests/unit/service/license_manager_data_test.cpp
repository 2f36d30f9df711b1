/*
 * Checks how TLicenseManagerData fills a new session's lists. InitFromAppState takes the catalogue
 * as the observed list and clears the forbidden, running and allowed state. InitFrom copies
 * another scope's forbidden and observed lists but not its running or allowed state. Each test
 * then changes the source to show the copy is independent of it.
 */
#include "service/appcontrol/license_manager_data.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TProcessTemplate Template(std::int32_t id, std::string_view path) {
  TProcessTemplate result;
  result.FId = id;
  // Each template has one simple template, matched on the path pattern alone.
  result.FSimpleProcessTemplates.emplace_back().SetPathTemplate(path);
  return result;
}

std::vector<std::int32_t> Ids(const TProcessTemplateList& list) {
  std::vector<std::int32_t> ids;
  for (const auto& item : list) ids.push_back(item.FId);
  return ids;
}

TEST(LicenseManagerData, NewSessionStartsFromTheCatalogue) {
  TProcessTemplateList catalogue = {Template(1, "*/gimp"), Template(2, "*/steam")};
  TLicenseManagerData data;
  // The lists and running ids set here must all be replaced or cleared by InitFromAppState.
  data.SetServerLists({Template(9, "*")}, {});
  data.SetRunningObservedApps({9});
  data.FAllowedApps = {{4242, 1}};

  data.InitFromAppState(catalogue);
  EXPECT_TRUE(data.ForbiddenApps().empty());
  EXPECT_EQ(Ids(data.ObservedApps()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(data.RunningObservedApps().empty());
  EXPECT_TRUE(data.FAllowedApps.empty());

  catalogue[0].FSimpleProcessTemplates[0].SetPathTemplate("*/other");
  // The data keeps its own copy of the catalogue, still matching the old pattern.
  EXPECT_TRUE(data.ObservedApps()[0].FitsProcess("/usr/bin/gimp", {})) << "copies, not shared templates";
}

TEST(LicenseManagerData, NewSessionCopiesAnotherScopesLists) {
  TLicenseManagerData console;
  console.SetServerLists({Template(3, "*/game")}, {Template(1, "*/gimp"), Template(2, "*/steam")});
  console.SetRunningObservedApps({1});
  console.FAllowedApps = {{100, 1}, {200, 2}};

  TLicenseManagerData session;
  session.SetRunningObservedApps({7});
  session.InitFrom(console);
  EXPECT_EQ(Ids(session.ForbiddenApps()), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(Ids(session.ObservedApps()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(session.RunningObservedApps().empty()) << "nothing has run in the new scope yet";
  EXPECT_TRUE(session.FAllowedApps.empty());

  console.SetServerLists({}, {});
  // Emptying the source afterwards leaves the session's copied lists unchanged.
  EXPECT_EQ(Ids(session.ObservedApps()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(Ids(console.ObservedApps()), (std::vector<std::int32_t>{}));

  // Copying from itself must keep the lists and must not block on its own locks.
  session.InitFrom(session);  // copying from itself changes nothing and does not dead-lock
  EXPECT_EQ(Ids(session.ForbiddenApps()), (std::vector<std::int32_t>{3}));
}

}  // namespace
}  // namespace kestrum
