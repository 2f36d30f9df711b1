/*
 * Tests TTextKeyStore, which keeps registry-style keys and typed values in one text file. The
 * tests check that values survive a round trip through a fresh store and that hand-edited files
 * parse. Key paths and value names must match without regard to case, damaged lines must be
 * reported and kept across rewrites, and failed or concurrent writes must leave the file whole.
 * Each test gets its own TempRoot, and the fixture sends every diagnostic into FProblems so a test
 * can count reports. Small helpers read and write the raw file text for comparing the on-disk
 * form, and StrayFiles shows whether a write left temporaries behind.
 */
#include "platform/text_key_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/diagnostics.h"
#include "tests/support/temp_root.h"

namespace kestrum::platform {
namespace {

namespace fs = std::filesystem;

// The key path has no hive prefix: the store writes HKEY_LOCAL_MACHINE in front of it in the
// section header, as the round-trip test checks.
constexpr std::string_view kKey = "SOFTWARE\\Tessoline\\KestrumGuard";
// The path is relative to the temp root, and StrayFiles relies on the file name being
// registry.reg.
constexpr std::string_view kStoreFile = "etc/kestrum-guard/registry.reg";

class TextKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each diagnostic text is copied into FProblems. The sink is set before any store call so that
    // no report goes uncounted.
    SetDiagnosticSink([this](std::string_view text) { FProblems.emplace_back(text); });
  }
  // An empty sink is put back so that no later diagnostic reaches the lambda, which holds this
  // fixture's pointer.
  void TearDown() override { SetDiagnosticSink({}); }

  // TempRoot's operator/ gives the full path; returning std::string lets one value feed fs::path,
  // ::stat and the store.
  std::string StorePath() const { return FRoot / kStoreFile; }
  std::string StoreText() const { return FRoot.ReadFile(kStoreFile); }
  void WriteStoreText(std::string_view text) const { FRoot.WriteFile(kStoreFile, text); }

  // Files in the store's folder other than the store and its lock: left-over temporaries.
  std::vector<std::string> StrayFiles() const {
    std::vector<std::string> stray;
    // Walks the store's parent folder and keeps every name except the store and its lock file.
    for (const auto& entry : fs::directory_iterator(fs::path(StorePath()).parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name != "registry.reg" && name != "registry.reg.lock") stray.push_back(name);
    }
    return stray;
  }

  // FRoot is declared before FStore because members initialise in declaration order, so the root
  // exists when the store is built from a path inside it.
  testing::TempRoot FRoot;
  TTextKeyStore FStore{FRoot / kStoreFile};
  std::vector<std::string> FProblems;
};

TEST_F(TextKeyStoreTest, EveryValueTypeRoundTrips) {
  struct Case {
    const char* name;
    TRegValue value;
  };
  // The cases cover each type's edges: empty text, quotes, backslashes, bare CR and LF, non-ASCII
  // text, integers 0, -1 and both int32 limits, empty and sensitive byte lists, and a value name
  // that itself needs escaping.
  const Case cases[] = {
      {"Empty", TRegValue::FromString("")},
      {"ServerURL", TRegValue::FromString("http://lab:8080/")},
      {"Quoted", TRegValue::FromString("say \"hi\" to C:\\Program Files\\")},
      {"Lines", TRegValue::FromString("one\r\ntwo\nthree\r")},
      {"Escapes", TRegValue::FromString("\\n is not a line break, \\\" is not a quote")},
      {"Unicode", TRegValue::FromString("Grüße, 日本語, ☃")},
      {"Zero", TRegValue::FromInteger(0)},
      {"loglevel", TRegValue::FromInteger(10)},
      {"MinusOne", TRegValue::FromInteger(-1)},
      {"Lowest", TRegValue::FromInteger(INT32_MIN)},
      {"Highest", TRegValue::FromInteger(INT32_MAX)},
      {"NoBytes", TRegValue::FromBinary({})},
      {"NoLogDate", TRegValue::FromBinary({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe6, 0x40})},
      {"AllBytes", TRegValue::FromBinary({0x00, 0x0a, 0x0d, 0x22, 0x5c, 0x7f, 0x80, 0xff})},
      {"Quote\"And\\Slash", TRegValue::FromString("name needs escaping too")},
  };
  for (const auto& c : cases) FStore.Write(kKey, c.name, c.value);

  // A second store on the same path shows that the values came from the file and not from FStore's
  // memory.
  TTextKeyStore fresh(StorePath());
  for (const auto& c : cases) {
    EXPECT_EQ(fresh.Read(kKey, c.name), c.value) << c.name;
  }
  EXPECT_TRUE(FProblems.empty());

  // The text form other tools and administrators read.
  const std::string text = StoreText();
  // When the store writes the file, it starts with the header line, a blank line and the key's
  // section, all with LF line ends.
  EXPECT_TRUE(text.starts_with("Windows Registry Editor Version 5.00\n\n"
                               "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\n"))
      << text;
  // Integers are written as 8 lowercase hex digits, so 10 becomes 0000000a, -1 becomes ffffffff
  // and INT32_MIN becomes 80000000. Strings escape quote and backslash with a backslash, and CR
  // and LF as \r and \n.
  for (const char* line : {"\"ServerURL\"=\"http://lab:8080/\"\n", "\"loglevel\"=dword:0000000a\n",
                           "\"MinusOne\"=dword:ffffffff\n", "\"Lowest\"=dword:80000000\n",
                           "\"NoLogDate\"=hex:00,00,00,00,00,00,e6,40\n", "\"NoBytes\"=hex:\n",
                           "\"Quoted\"=\"say \\\"hi\\\" to C:\\\\Program Files\\\\\"\n",
                           "\"Lines\"=\"one\\r\\ntwo\\nthree\\r\"\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
  // A value never spans lines: header, blank, section and one line per value.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + static_cast<long>(std::size(cases)));
}

TEST_F(TextKeyStoreTest, ReadsAFileWrittenByHand) {
  // The hand-written text has what a person's file may hold: CRLF line ends, a comment line,
  // spaces around =, upper-case DWORD and hex digits, @ for the default value, a hex list
  // continued after a trailing backslash, and a second section in lower case with a trailing
  // backslash.
  WriteStoreText(
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; written by an administrator\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\r\n"
      "\"ServerURL\" = \"http://lab/\"\r\n"
      "\"loglevel\"=DWORD:0000000A\r\n"
      "@=\"default\"\r\n"
      "\"Long\"=hex:01,02,\\\r\n"
      "  03,04\r\n"
      "\r\n"
      "[hkey_local_machine\\Software\\Other\\]\r\n"
      "\"x\"=dword:1\r\n");
  EXPECT_EQ(FStore.Read(kKey, "ServerURL"), TRegValue::FromString("http://lab/"));
  EXPECT_EQ(FStore.Read(kKey, "loglevel"), TRegValue::FromInteger(10));
  // An empty value name reads the @ entry.
  EXPECT_EQ(FStore.Read(kKey, ""), TRegValue::FromString("default"));
  // The continuation joins the two halves, so 01,02 and 03,04 give four bytes.
  EXPECT_EQ(FStore.Read(kKey, "Long"), TRegValue::FromBinary({1, 2, 3, 4}));
  // The hive prefix is matched without case and the section's trailing backslash is dropped, so
  // the lowercase header answers SOFTWARE\Other.
  EXPECT_EQ(FStore.Read("SOFTWARE\\Other", "x"), TRegValue::FromInteger(1));
  // gtest evaluates the streamed message only on failure, so front() is called only when the list
  // is not empty.
  EXPECT_TRUE(FProblems.empty()) << FProblems.front();
}

TEST_F(TextKeyStoreTest, KeysAndNamesCompareWithoutCase) {
  FStore.Write(kKey, "ServerURL", TRegValue::FromString("http://one/"));
  EXPECT_EQ(FStore.Read("software\\TESSOLINE\\kestrumguard", "serverurl"), TRegValue::FromString("http://one/"));
  // Leading and trailing backslashes of a key path are ignored, as is case.
  EXPECT_EQ(FStore.Read("\\SOFTWARE\\Tessoline\\KestrumGuard\\", "SERVERURL"), TRegValue::FromString("http://one/"));

  // Overwriting in another spelling replaces the value, not adds a second one.
  FStore.Write("Software\\Tessoline\\KestrumGuard", "SERVERurl", TRegValue::FromInteger(3));
  EXPECT_EQ(FStore.Read(kKey, "ServerURL"), TRegValue::FromInteger(3));
  const std::string text = StoreText();
  EXPECT_EQ(text.find("http://one/"), std::string::npos);
  // find equal to rfind means there is one section header: the write in another spelling reused
  // the existing section.
  EXPECT_EQ(text.find("[HKEY"), text.rfind("[HKEY")) << text;

  EXPECT_TRUE(FStore.KeyExists("software\\tessoline\\kestrumguard"));
  // Only whole path segments count: a parent of a written key exists, but a cut-off segment such
  // as Tessol does not, and neither does an unwritten child.
  EXPECT_TRUE(FStore.KeyExists("SOFTWARE\\Tessoline"));  // a parent of a written key
  EXPECT_FALSE(FStore.KeyExists("SOFTWARE\\Tessol"));
  EXPECT_FALSE(FStore.KeyExists("SOFTWARE\\Tessoline\\KestrumGuard\\Sub"));
}

TEST_F(TextKeyStoreTest, DeleteRemovesOnlyThatValue) {
  FStore.Write(kKey, "NoLockAtStartup", TRegValue::FromString("1"));
  FStore.Write(kKey, "FirstRun", TRegValue::FromString("1"));
  // Deleting in another case removes the value. Deleting a value that was never written, or from a
  // key that is absent, does nothing and does not throw.
  FStore.Delete(kKey, "firstrun");
  FStore.Delete(kKey, "NeverWritten");
  FStore.Delete("SOFTWARE\\Nowhere", "x");
  EXPECT_FALSE(FStore.Read(kKey, "FirstRun"));
  EXPECT_EQ(FStore.Read(kKey, "NoLockAtStartup"), TRegValue::FromString("1"));
  // The key stays after one of its values is gone.
  EXPECT_TRUE(FStore.KeyExists(kKey));
}

TEST_F(TextKeyStoreTest, MissingFileIsAnEmptyStore) {
  EXPECT_FALSE(FStore.Read(kKey, "ServerURL"));
  EXPECT_FALSE(FStore.KeyExists(kKey));
  // A delete in a store whose file does not exist must not create the file.
  FStore.Delete(kKey, "ServerURL");
  EXPECT_FALSE(FRoot.Exists(kStoreFile));
  EXPECT_TRUE(FProblems.empty());
}

TEST_F(TextKeyStoreTest, TheStoreIsPrivate) {
  FStore.Write(kKey, "ServerPassword", TRegValue::FromString("hash"));
  struct stat info {};
  ASSERT_EQ(::stat(StorePath().c_str(), &info), 0);
  // The file is 0600 and its folder 0700, so only the owner can read values such as a password
  // hash.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(StorePath()).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(TextKeyStoreTest, DamagedLinesAreReportedSkippedAndKept) {
  // Each entry is a line the parser refuses. The foreign-hive section also makes the value below
  // it unreadable, so that value is reported as well.
  const std::string damaged[] = {
      "\"broken\"=dword:xyz",
      "this is not a registry line",
      "\"unterminated=\"x\"",
      "\"badescape\"=\"a\\tb\"",
      "[HKEY_CURRENT_USER\\Elsewhere]",
      "\"secret\"=\"under a key that cannot be read\"",
  };
  WriteStoreText("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tessoline\\KestrumGuard]\n"
                 "\"before\"=\"1\"\n" + damaged[0] + "\n" + damaged[1] + "\n\"middle\"=dword:00000002\n" +
                 damaged[2] + "\n" + damaged[3] + "\n\n" + damaged[4] + "\n" + damaged[5] + "\n");

  EXPECT_EQ(FStore.Read(kKey, "before"), TRegValue::FromString("1"));
  // One read parses the whole file, so there are six reports; every further read would report them
  // again.
  ASSERT_EQ(FProblems.size(), 6u);  // each damaged line once per read
  for (const auto& problem : FProblems) {
    EXPECT_NE(problem.find(StorePath()), std::string::npos) << problem;
    // Reports give the path and line number but not the line text, since a damaged line may hold a
    // secret.
    EXPECT_EQ(problem.find("under a key"), std::string::npos) << "line content must not be logged";
  }
  for (const char* line : {"line 5:", "line 6:", "line 8:", "line 9:", "line 11:", "line 12:"}) {
    EXPECT_TRUE(std::any_of(FProblems.begin(), FProblems.end(),
                            [&](const std::string& p) { return p.find(line) != std::string::npos; }))
        << line;
  }

  EXPECT_FALSE(FStore.Read(kKey, "broken"));
  // A value under a refused section cannot be read under any key name.
  EXPECT_FALSE(FStore.Read("Elsewhere", "secret"));

  // A rewrite must keep the damaged lines verbatim and in order, change middle in place, and put
  // the new value after inside its own key's section.
  FStore.Write(kKey, "after", TRegValue::FromString("3"));
  FStore.Write(kKey, "middle", TRegValue::FromInteger(4));
  const std::string text = StoreText();
  std::size_t previous = 0;
  for (const auto& line : damaged) {
    // Searching with the trailing newline makes each match a whole line.
    const auto at = text.find(line + "\n");
    ASSERT_NE(at, std::string::npos) << line << " lost from\n" << text;
    EXPECT_GT(at, previous) << "order changed";
    previous = at;
  }
  EXPECT_EQ(FStore.Read(kKey, "after"), TRegValue::FromString("3"));
  EXPECT_EQ(FStore.Read(kKey, "middle"), TRegValue::FromInteger(4));
  EXPECT_EQ(FStore.Read(kKey, "before"), TRegValue::FromString("1"));
  // A new value of a key goes with that key, not below the foreign section.
  EXPECT_LT(text.find("\"after\""), text.find("[HKEY_CURRENT_USER"));
}

TEST_F(TextKeyStoreTest, AFileOfGarbageIsReportedBriefly) {
  std::string garbage;
  // 500 lines, each starting with control bytes, so every one is damaged.
  for (int i = 0; i < 500; ++i) garbage += "\x01\x02 not a line " + std::to_string(i) + "\n";
  WriteStoreText(garbage);
  FStore.Write(kKey, "ServerURL", TRegValue::FromString("http://lab/"));
  // Reporting stops after 20 lines, and one summary gives the rest: 500 - 20 = 480.
  EXPECT_EQ(FProblems.size(), 21u);  // 20 lines and a summary
  EXPECT_NE(FProblems.back().find("480 more"), std::string::npos) << FProblems.back();
  // The garbage is kept verbatim at the start of the file, and the new section follows it.
  EXPECT_TRUE(StoreText().starts_with(garbage));
  EXPECT_EQ(FStore.Read(kKey, "ServerURL"), TRegValue::FromString("http://lab/"));
}

TEST_F(TextKeyStoreTest, AKeyPathCannotBreakTheFileApart) {
  FStore.Write(kKey, "keep", TRegValue::FromString("1"));
  const std::string before = StoreText();
  // A key path with a line break and brackets would open a new section. The store refuses it with
  // PlatformError and leaves the file byte for byte unchanged.
  EXPECT_THROW(FStore.Write("SOFTWARE\\X]\n\"injected\"=\"1\"\n[HKEY_LOCAL_MACHINE\\Y", "v",
                            TRegValue::FromString("1")),
               PlatformError);
  EXPECT_EQ(StoreText(), before);
  // Names and texts with line breaks and brackets are escaped instead.
  FStore.Write(kKey, "a\n[HKEY_LOCAL_MACHINE\\Z]", TRegValue::FromString("\n\"x\"=\"y"));
  EXPECT_FALSE(FStore.KeyExists("Z"));
  EXPECT_EQ(FStore.Read(kKey, "a\n[HKEY_LOCAL_MACHINE\\Z]"), TRegValue::FromString("\n\"x\"=\"y"));
  EXPECT_TRUE(FProblems.empty());
}

TEST_F(TextKeyStoreTest, AStoreThatCannotBeReplacedStaysAndTheWriteRaises) {
  // The store's path is a folder, which neither reads nor is replaced, even for root.
  fs::create_directories(StorePath() + "/keep");
  EXPECT_FALSE(FStore.Read(kKey, "x"));
  EXPECT_EQ(FProblems.size(), 1u);
  EXPECT_THROW(FStore.Write(kKey, "x", TRegValue::FromString("1")), PlatformError);
  EXPECT_TRUE(fs::is_directory(StorePath() + "/keep"));
  // The failed write must take its temporary file away with it.
  EXPECT_TRUE(StrayFiles().empty());
  fs::remove_all(StorePath());

  // A write that fails half-way (the file size limit stops it, also for root).
  FStore.Write(kKey, "ServerURL", TRegValue::FromString("http://lab/"));
  const std::string before = StoreText();
  // The size limit is set in a child so that it does not restrict this test process. The child
  // exits 0 only if the write raised PlatformError.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is less than the 10000-character value, so the new file cannot be written in
    // full.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      FStore.Write(kKey, "Big", TRegValue::FromString(std::string(10000, 'x')));
    } catch (const PlatformError&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write did not raise";
  // The old content is intact, so the store was only replaced after a complete write.
  EXPECT_EQ(StoreText(), before);
  EXPECT_TRUE(StrayFiles().empty());
}

// Each writer makes enough writes that the two writers overlap in time.
constexpr int kValuesPerWriter = 60;

void WriteMany(const std::string& path, const std::string& prefix) {
  // Each writer builds its own store on the path, so the two share no memory and only the file's
  // lock can keep them apart.
  TTextKeyStore store(path);
  for (int i = 0; i < kValuesPerWriter; ++i) {
    store.Write(kKey, prefix + std::to_string(i), TRegValue::FromInteger(i));
  }
}

void ExpectAll(TTextKeyStore& store, const std::vector<std::string>& prefixes) {
  int missing = 0;
  for (const auto& prefix : prefixes) {
    for (int i = 0; i < kValuesPerWriter; ++i) {
      // Counts every value that is missing or different. An update lost to an overlapping
      // read-modify-write shows up here.
      if (store.Read(kKey, prefix + std::to_string(i)) != TRegValue::FromInteger(i)) ++missing;
    }
  }
  EXPECT_EQ(missing, 0);
}

TEST_F(TextKeyStoreTest, TwoWriterThreadsLoseNothing) {
  // Two threads in one process, each with its own TTextKeyStore on the same file.
  std::thread first(WriteMany, StorePath(), "first");
  std::thread second(WriteMany, StorePath(), "second");
  first.join();
  second.join();
  ExpectAll(FStore, {"first", "second"});
}

TEST_F(TextKeyStoreTest, TwoWriterProcessesLoseNothing) {
  std::vector<pid_t> children;
  for (const char* prefix : {"one", "two"}) {
    // Two forked processes write at once, which shows the lock works across processes and not only
    // between threads.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        WriteMany(StorePath(), prefix);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectAll(FStore, {"one", "two"});
  // Overlapping writes must still leave no temporaries.
  EXPECT_TRUE(StrayFiles().empty());
}

}  // namespace
}  // namespace kestrum::platform
