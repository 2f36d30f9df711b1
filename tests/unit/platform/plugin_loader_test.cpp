// The plug-in loader over a real plug-in copied into a temporary folder: loaded
// only when the file and its folder belong to the required owner and nobody else
// could have changed them.
#include "platform/linux/dl_plugin_loader.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/diagnostics.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Each test starts from a trusted install: the built plug-in is copied into a fresh temporary
// folder with modes 0755 and 0644. A refusal test then spoils exactly one thing about it.
class PluginLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Diagnostics land in FReports, so tests can check both the count and the text of the reports;
    // TearDown removes the sink before the fixture that the lambda captures is destroyed.
    SetDiagnosticSink([this](std::string_view text) { FReports.emplace_back(text); });
    fs::create_directories(FFolder);
    fs::copy_file(KESTRUM_TEST_PLUGIN, FPath);
    // The modes are set explicitly, so neither the umask nor the source file's modes decide
    // whether the start state is trusted.
    ASSERT_EQ(chmod(FFolder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(FPath.c_str(), 0644), 0);
  }
  void TearDown() override { SetDiagnosticSink(nullptr); }

  // FRoot must be declared first, because members are initialised in declaration order and FFolder
  // and FPath are built from it.
  testing::TempRoot FRoot;
  const std::string FFolder = FRoot / "opt/kestrum";
  const std::string FPath = FFolder + "/libauthorize.so";
  std::vector<std::string> FReports;
  // The tests' own uid stands for root, so that they also run unprivileged.
  TDlPluginLoader FLoader{geteuid()};
};

TEST_F(PluginLoaderTest, TrustedPluginLoadsAndIsUnloadedWithItsObject) {
  auto library = FLoader.Load(FPath);
  ASSERT_NE(library, nullptr);
  EXPECT_TRUE(FReports.empty());

  // Symbols are looked up by name and cast to the plug-in's function type; a name the plug-in does
  // not export gives nullptr, as the check at the end shows.
  auto useInternal = reinterpret_cast<bool (*)()>(library->Symbol("UseInternalAuthorization"));
  auto localAdmin = reinterpret_cast<bool (*)()>(library->Symbol("LocalAdminAutoUnlockScreen"));
  ASSERT_NE(useInternal, nullptr);
  ASSERT_NE(localAdmin, nullptr);
  EXPECT_TRUE(useInternal());
  EXPECT_FALSE(localAdmin());
  EXPECT_EQ(library->Symbol("EnableAccessibilityShortcuts"), nullptr);

  // Destroying the library object must unload it. dlopen with RTLD_NOLOAD only returns a handle
  // when the file is still resident, and that handle holds a reference, so it is closed again.
  library.reset();
  void* still = dlopen(FPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "the plug-in stayed loaded";
  if (still != nullptr) dlclose(still);
}

TEST_F(PluginLoaderTest, BareNameMeansTheFileHereNotALibrarySearch) {
  // The dynamic linker would answer "libc.so.6" with the system's C library.
  fs::rename(FPath, FFolder + "/libc.so.6");
  // The folder becomes the working directory, so a bare name can only mean a file in it. The old
  // directory is restored before the ASSERT below, because a failing ASSERT returns from the test
  // at once.
  const fs::path previous = fs::current_path();
  fs::current_path(FFolder);
  auto library = FLoader.Load("libc.so.6");
  fs::current_path(previous);
  ASSERT_NE(library, nullptr);
  // Only the plug-in exports this symbol, so finding it shows the file was loaded from here rather
  // than the system's C library.
  EXPECT_NE(library->Symbol("UseInternalAuthorization"), nullptr);
}

TEST_F(PluginLoaderTest, PluginOfAnotherOwnerIsRefused) {
  // This loader demands an owner one above the test's uid, so the copied file, owned by the test's
  // uid, fails the owner check.
  TDlPluginLoader rootOnly(geteuid() + 1);
  EXPECT_EQ(rootOnly.Load(FPath), nullptr);
  ASSERT_EQ(FReports.size(), 1u);
  EXPECT_THAT(FReports[0], HasSubstr("owned by uid " + std::to_string(geteuid())));
}

TEST_F(PluginLoaderTest, FileThatIsNoLibraryFailsWithTheLinkersReason) {
  // The plug-in is overwritten with plain text, so the linker itself is what refuses it; the
  // report must carry the path.
  FRoot.WriteFile("opt/kestrum/libauthorize.so", "not a library");
  EXPECT_EQ(FLoader.Load(FPath), nullptr);
  ASSERT_EQ(FReports.size(), 1u);
  EXPECT_THAT(FReports[0], HasSubstr(FPath));
}

// One way of making the installed plug-in untrustworthy.
struct TSpoiling {
  const char* Name;
  std::function<void(const std::string& folder, const std::string& file)> Spoil;
  const char* Reason;
  // Giving a file or folder to another uid needs root, so such rows are skipped when the tests run
  // unprivileged.
  bool NeedsRoot = false;
};

// Lets gtest print a parameter by its name instead of dumping the struct's raw bytes.
void PrintTo(const TSpoiling& spoiling, std::ostream* out) { *out << spoiling.Name; }

// Combines the fixture with a parameter, so each spoiling starts from its own fresh install made
// by SetUp.
class PluginRefusalTest : public PluginLoaderTest, public ::testing::WithParamInterface<TSpoiling> {};

TEST_P(PluginRefusalTest, IsRefusedWithItsReason) {
  const TSpoiling& spoiling = GetParam();
  if (spoiling.NeedsRoot && geteuid() != 0) GTEST_SKIP() << "changing an owner needs root";
  spoiling.Spoil(FFolder, FPath);
  EXPECT_EQ(FLoader.Load(FPath), nullptr);
  ASSERT_EQ(FReports.size(), 1u);
  // The report names the quoted path as well as the reason for the refusal.
  EXPECT_THAT(FReports[0], HasSubstr("\"" + FPath + "\""));
  EXPECT_THAT(FReports[0], HasSubstr(spoiling.Reason));
}

// ASSERT_EQ can only be used in a function returning void, which these helpers are.
void Mode(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }
// lchown changes the named entry itself, so a link would not pass the change to its target.
void Owner(const std::string& path) { ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0); }

// Each instance is named after its spoiling, through the last lambda.
INSTANTIATE_TEST_SUITE_P(
    Spoilings, PluginRefusalTest,
    ::testing::Values(
        TSpoiling{"GroupWritableFile", [](auto&, auto& file) { Mode(file, 0664); },
                  "the file is writable by group or others"},
        TSpoiling{"WorldWritableFile", [](auto&, auto& file) { Mode(file, 0646); },
                  "the file is writable by group or others"},
        TSpoiling{"GroupWritableFolder", [](auto& folder, auto&) { Mode(folder, 0775); },
                  "its folder is writable by group or others"},
        TSpoiling{"WorldWritableFolder", [](auto& folder, auto&) { Mode(folder, 0757); },
                  "its folder is writable by group or others"},
        // The sticky bit keeps others from replacing the file, but not from adding
        // one when it is missing.
        TSpoiling{"StickyWorldWritableFolder", [](auto& folder, auto&) { Mode(folder, 01777); },
                  "its folder is writable by group or others"},
        TSpoiling{"SymbolicLink",
                  [](auto& folder, auto& file) {
                    // The real file is moved aside, and a relative link with the plug-in's name
                    // points to it. The link must be refused even though its target would pass
                    // every check.
                    fs::rename(file, folder + "/real.so");
                    fs::create_symlink("real.so", file);
                  },
                  "the file is a symbolic link"},
        TSpoiling{"Folder",
                  [](auto&, auto& file) {
                    // A directory takes the plug-in's name.
                    fs::remove(file);
                    fs::create_directory(file);
                  },
                  "the file is not a regular file"},
        TSpoiling{"Fifo",
                  [](auto&, auto& file) {
                    // A FIFO takes the plug-in's name; it is not a regular file either.
                    fs::remove(file);
                    ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
                  },
                  "the file is not a regular file"},
        TSpoiling{"MissingFile", [](auto&, auto& file) { fs::remove(file); }, "the file cannot be examined"},
        TSpoiling{"FileOfAnotherOwner", [](auto&, auto& file) { Owner(file); }, "the file is owned by uid 65534",
                  true},
        TSpoiling{"FolderOfAnotherOwner", [](auto& folder, auto&) { Owner(folder); },
                  "its folder is owned by uid 65534", true}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace kestrum::platform
