// The banner cache against a stand-in servlet: what it downloads, deletes and
// pushes for each list of the server, and what it refuses.
#include "service/serverlink/banner_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "common/crypto.h"
#include "tests/support/temp_root.h"

namespace kestrum {
namespace {

using testing::TempRoot;

// Runs a real TBannerCache on a temporary folder with the network replaced by a lambda, so each
// test can see the URLs asked for, the files left on disk and how often a change was pushed.
class BannerCacheTest : public ::testing::Test {
 protected:
  BannerCacheTest() {
    TBannerCacheContext context;
    context.Folder = FRoot / "Banners/";
    context.ServerURI = [] { return std::string("http://lab.example/kestrum/"); };
    // Counts each call, so a test can tell a list that changed the banners from one that did not.
    context.BannersChanged = [this] { ++FPushes; };
    // Takes the id as everything after "?id=", still URL-encoded. A stalled id throws like a
    // timed-out request, and any other id answers 200 with "PNG of " plus that encoded id as the
    // body.
    context.Send = [this](const THttpRequest& ARequest) {
      FUrls.push_back(ARequest.Url);
      const std::string id = ARequest.Url.substr(ARequest.Url.find("?id=") + 4);
      if (FStalled.count(id) != 0) throw EHttpError("the server did not answer in time", 0);
      return THttpResponse{200, ToBytes("PNG of " + id)};
    };
    FCache = std::make_unique<TBannerCache>(std::move(context));
  }

  // ASSERT_TRUE inside a void helper only leaves this helper, so a malformed test document fails
  // the test without feeding the cache.
  void Load(const std::string& AXml) {
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(AXml.c_str()));
    FCache->LoadFromXML(document.document_element());
  }
  // Lists bare file names in the banner folder, or an empty set while the folder does not exist
  // yet.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    if (!std::filesystem::exists(FRoot / "Banners")) return names;
    for (const auto& entry : std::filesystem::directory_iterator(FRoot / "Banners")) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }
  static unsigned Mode(const std::string& APath) {
    struct stat info {};
    ::stat(APath.c_str(), &info);
    // Keeps only the permission bits, so the file-type bits of st_mode do not take part in the
    // 0755 or 0644 comparisons.
    return info.st_mode & 07777;
  }

  TempRoot FRoot;
  std::unique_ptr<TBannerCache> FCache;
  std::vector<std::string> FUrls;
  // Ids whose download throws, used to test a failed fetch.
  std::set<std::string> FStalled;
  int FPushes = 0;
};

TEST_F(BannerCacheTest, DownloadsTheNewDeletesTheDroppedAndPushesOnlyAChange) {
  FRoot.WriteFile("Banners/old.png", "old");
  FRoot.WriteFile("Banners/keep.png", "kept");
  // Not a name StationDesk opens: never listed, and gone with the next list.
  FRoot.WriteFile("Banners/Loud.png", "loud");
  FRoot.WriteFile("Banners/notes.txt", "not a banner");
  // Init is expected to list only old and keep from the files already present, and to start the
  // update time at "1".
  FCache->Init();
  EXPECT_EQ(FCache->BannersUpdateTime(), "1");
  const std::vector<std::string> scanned = FCache->Banners();
  EXPECT_EQ(std::set<std::string>(scanned.begin(), scanned.end()), (std::set<std::string>{"old", "keep"}));

  // Capitals are the same banner, stored and asked for in lower case.
  Load(R"(<banners banner_update_time="7"><banner id="KEEP"/><banner id="Welcome Lab"/></banners>)");
  // KEEP matches the existing keep.png, so only the new id is fetched, lower-cased and with its
  // space encoded as %20.
  EXPECT_EQ(FUrls, std::vector<std::string>{"http://lab.example/kestrum/get_banner?id=welcome%20lab"});
  // old.png and Loud.png are deleted because no id matches them, while notes.txt survives because
  // only pictures are managed.
  EXPECT_EQ(Files(), (std::set<std::string>{"keep.png", "notes.txt", "welcome lab.png"}));
  EXPECT_EQ(FRoot.ReadFile("Banners/keep.png"), "kept");
  // The stored body shows the file is named after the decoded id, but its content is exactly what
  // the server sent for the encoded one.
  EXPECT_EQ(FRoot.ReadFile("Banners/welcome lab.png"), "PNG of welcome%20lab");
  EXPECT_EQ(FCache->Banners(), (std::vector<std::string>{"keep", "welcome lab"}));
  EXPECT_EQ(FCache->BannersXml(), R"(<banners><banner id="keep"/><banner id="welcome lab"/></banners>)");
  EXPECT_EQ(FCache->BannersUpdateTime(), "7");
  EXPECT_EQ(FPushes, 1);
  // Readable by StationDesk's account, written by root only.
  EXPECT_EQ(Mode(FRoot / "Banners"), 0755u);
  EXPECT_EQ(Mode(FRoot / "Banners/welcome lab.png"), 0644u);

  // The same list again: nothing fetched, nothing pushed.
  Load(R"(<banners banner_update_time="8"><banner id="keep"/><banner id="welcome lab"/></banners>)");
  // The update time moved from 7 to 8, yet with the same ids no request is made and FPushes stays
  // at 1.
  EXPECT_EQ(FUrls.size(), 1u);
  EXPECT_EQ(FPushes, 1);

  // An empty list empties the folder of pictures.
  Load(R"(<banners banner_update_time="9"/>)");
  EXPECT_EQ(Files(), (std::set<std::string>{"notes.txt"}));
  EXPECT_TRUE(FCache->Banners().empty());
  EXPECT_EQ(FPushes, 2);
}

TEST_F(BannerCacheTest, AFailedDownloadLeavesNoFileAndTheUpdateTimeIsTakenOnlyOnceAllAreThere) {
  FCache->Init();
  FStalled = {"slow"};
  Load(R"(<banners banner_update_time="3"><banner id="fast"/><banner id="slow"/></banners>)");
  EXPECT_EQ(Files(), (std::set<std::string>{"fast.png"}));
  // Because "slow" failed, the update time stays at "1", although fast.png is kept and both ids
  // stay listed.
  EXPECT_EQ(FCache->BannersUpdateTime(), "1") << "the server must send the list again";
  EXPECT_EQ(FCache->Banners(), (std::vector<std::string>{"fast", "slow"}));

  FStalled.clear();
  Load(R"(<banners banner_update_time="3"><banner id="fast"/><banner id="slow"/></banners>)");
  EXPECT_EQ(Files(), (std::set<std::string>{"fast.png", "slow.png"}));
  // Once every listed banner is on disk, the same list with time 3 is finally taken.
  EXPECT_EQ(FCache->BannersUpdateTime(), "3");
}

TEST_F(BannerCacheTest, IdsThatAreNoPlainFileNamesAreRefused) {
  FRoot.WriteFile("secret.png", "outside");
  FCache->Init();
  // A slash, "..", a "../" prefix or an empty id would each name something other than a plain file
  // in the folder, so only "ok" is kept and fetched.
  Load(R"(<banners banner_update_time="4"><banner id="../secret"/><banner id="a/b"/><banner id=".."/>)"
       R"(<banner id=""/><banner id="ok"/></banners>)");
  EXPECT_EQ(FCache->Banners(), std::vector<std::string>{"ok"});
  EXPECT_EQ(FUrls, std::vector<std::string>{"http://lab.example/kestrum/get_banner?id=ok"});
  EXPECT_EQ(FRoot.ReadFile("secret.png"), "outside");
  // An empty list does not reach outside the folder either.
  Load(R"(<banners banner_update_time="5"/>)");
  // secret.png sits one level above the banner folder, so deleting every unlisted picture must not
  // touch it.
  EXPECT_TRUE(FRoot.Exists("secret.png"));
}

}  // namespace
}  // namespace kestrum
