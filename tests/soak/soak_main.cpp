// kestrum-soak: the service on the simulated station against labsim for a
// given time, with the lab server gone for a while every few minutes, commands
// flooding the command port, and a user's session coming and going (its
// programs ended with it). It samples
// the resident memory, the open descriptors and the threads of every program of
// the station from /proc and fails when one of them grows past its bound.
//
//   kestrum-soak [--minutes M | --seconds S] [--outage-every S] [--outage-length S]
//                [--session-every S] [--message-every S] [--sample-every S] [--report FILE]
//
// Exit codes: 0 flat, 1 something grew past its bound (or a program died),
// 2 a wrong command line, 3 the station never came up.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/lab_fixture.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_root.h"

namespace kestrum::soak {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using TClock = std::chrono::steady_clock;
using testing::LabServer;
using testing::Station;
using testing::TempRoot;

constexpr const char* kPassword = "soak secret";
constexpr const char* kStationName = "LAB-07";
// Only these four executables are looked for in /proc, and their order here sets the order of the
// sampling loop, the report lines and the verdict table.
const std::vector<std::string> kPrograms = {"stationkeeper", "stationdesk", "stationnotice", "slnotifier"};

// The bounds: a program's last quarter against the quarter after the warm-up.
// Memory may move with the allocator's arenas, so it gets a share and a floor;
// descriptors and threads are counts and get a fixed margin.
constexpr double kRssGrowthShare = 0.25;
// The memory bound is the early figure plus the larger of a quarter of it and this floor: early
// 10000 kB gives 10000 + max(6144, 2500) = 16144 kB, early 40000 kB gives 40000 + max(6144, 10000)
// = 50000 kB.
constexpr long kRssGrowthFloorKb = 6 * 1024;
// Compared with the largest descriptor count in each window, so a short burst at the end can be
// enough to fail.
constexpr long kFdGrowth = 8;
constexpr long kThreadGrowth = 8;

// Defaults for a ten-minute run; ParseArguments rejects zero or negative values for all of these
// except OutageLength, which may be zero.
struct TOptions {
  seconds Duration{600};
  seconds OutageEvery{180};
  seconds OutageLength{20};
  seconds SessionEvery{45};
  seconds SampleEvery{5};
  seconds MessageEvery{120};
  std::string Report;
};

// One process's figures at one moment.
struct TProcessSample {
  // Taken from the numeric /proc directory name.
  int Pid = 0;
  // VmRSS from /proc/<pid>/status, in kB.
  long RssKb = 0;
  // The number of entries in /proc/<pid>/fd.
  long Fds = 0;
  long Threads = 0;
};

// A program's figures at one moment: the largest of its processes, and how many run.
struct TProgramSample {
  // Measured from the start of the sampling loop, which begins only after the station has
  // registered.
  double At = 0;  // seconds since the start
  // Zero when the program had no process at that moment; Judge skips such samples for the windows
  // but still counts them for the highest process count.
  int Processes = 0;
  // Each field is the maximum over the processes on its own, so RssKb and Fds may come from
  // different processes.
  TProcessSample Largest;
};

// Incremented by the five flood threads and the main loop at once, so each is atomic; Run reads
// them for the summary only after joining the threads.
struct TCounters {
  std::atomic<long> Commands{0};
  std::atomic<long> Messages{0};
  std::atomic<long> CommandsFailed{0};
  std::atomic<long> RawRequests{0};
  std::atomic<long> Refused503{0};
  std::atomic<long> RawOther{0};
  std::atomic<long> Outages{0};
  std::atomic<long> SessionChanges{0};
};

// Set by the signal handler or by Run once its loop ends; every flood thread checks it at the top
// of each turn.
std::atomic<bool> gStop{false};

// Only stores the flag; the main loop and the flood threads notice it on their next turn.
void OnSignal(int) { gStop.store(true); }

// Finds the first line that starts with the name and a colon and parses what follows: "VmRSS:\t
// 12345 kB" gives 12345, since stol skips the leading blanks and stops at " kB". A line without
// digits makes stol throw.
std::optional<long> ReadStatusField(const std::string& AStatus, const std::string& AName) {
  std::istringstream in(AStatus);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(AName + ":", 0) == 0) return std::stol(line.substr(AName.size() + 1));
  }
  return std::nullopt;
}

// Yields nothing when the process has gone between listing and reading, because its status then
// lacks VmRSS or Threads, or when its fd directory cannot be listed.
std::optional<TProcessSample> SampleProcess(const std::filesystem::path& AProc) {
  std::ifstream in(AProc / "status");
  std::stringstream status;
  status << in.rdbuf();
  const auto rss = ReadStatusField(status.str(), "VmRSS");
  const auto threads = ReadStatusField(status.str(), "Threads");
  if (!rss || !threads) return std::nullopt;
  TProcessSample sample{std::stoi(AProc.filename().string()), *rss, 0, *threads};
  std::error_code error;
  // The error_code overloads keep a process that exits mid-listing from throwing; the loop stops
  // at the first error.
  for (auto it = std::filesystem::directory_iterator(AProc / "fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++sample.Fds;
  }
  // A partial descriptor count is dropped rather than reported low.
  if (error) return std::nullopt;
  return sample;
}

// The station's processes by program: those built here, started in this machine root.
std::map<std::string, std::vector<TProcessSample>> SampleStation(const TempRoot& ARoot) {
  namespace fs = std::filesystem;
  // Keys are canonical paths, so they can match the resolved target of /proc/<pid>/exe; a program
  // that was not built is left out and then reads as "never ran".
  std::map<std::string, std::string> programs;  // executable path -> name
  for (const auto& name : kPrograms) {
    std::error_code error;
    const fs::path path = fs::canonical(testing::BuiltProgram(name), error);
    if (!error) programs[path.string()] = name;
  }
  // Processes count only when their environment holds exactly this assignment, which keeps the
  // same executables started for another root out of the figures.
  const std::string own = "KESTRUM_ROOT=" + ARoot.Path();
  std::map<std::string, std::vector<TProcessSample>> result;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // The exe link cannot be read for processes of other users or ones that just ended; those are
    // skipped.
    const auto program = programs.find(fs::read_symlink(entry.path() / "exe", error).string());
    if (error || program == programs.end()) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    bool mine = false;
    // /proc/<pid>/environ is a run of NUL-terminated strings, hence the '\0' delimiter; an
    // unreadable file yields no variables and so is not ours.
    for (std::string variable; std::getline(environ, variable, '\0');) mine = mine || variable == own;
    if (!mine) continue;
    if (const auto sample = SampleProcess(entry.path())) result[program->second].push_back(*sample);
  }
  return result;
}

// Sends SIGTERM to every current process of the programs other than stationkeeper and does not
// wait; whether they ended shows in the following samples.
void EndSessionPrograms(const TempRoot& ARoot) {
  for (const auto& [name, processes] : SampleStation(ARoot)) {
    if (name == "stationkeeper") continue;
    for (const auto& process : processes) ::kill(process.Pid, SIGTERM);
  }
}

json Session(bool AOn) {
  // An ended session is written as an empty array, one active session as a single entry.
  if (!AOn) return json::array();
  return json::array({{{"id", 2}, {"domain", "LAB"}, {"user", "alice"}, {"type", "x11"}, {"seat", "seat0"}}});
}

void WriteSessions(const TempRoot& ARoot, bool AOn) {
  // Written to a temporary file in the same directory and renamed over the old one, so a reader
  // never sees a half-written sessions.json.
  ARoot.WriteFile("sim/sessions.json.tmp", Session(AOn).dump());
  std::filesystem::rename(ARoot / "sim/sessions.json.tmp", ARoot / "sim/sessions.json");
}

json Scenario() {
  json scenario = testing::LockScenario("unlocked");
  // A short exchange period, so that the soak is many rounds of the exchange.
  scenario["settings"]["i_am_alive_period"] = 3;
  return scenario;
}

// Commands the lab server sends through labsim, one at a time per thread.
void CommandFlood(const LabServer& ALab, std::shared_mutex& ALabLock, TCounters& ACounters, unsigned ASeed,
                  seconds AMessageEvery) {
  // One of these bodies is picked at random on each turn.
  static const std::vector<std::string> kCommands = {
      "<name>get_mac</name>",
      "<name>get_computer_info</name>",
      "<name>get_all_active_processes</name>",
      "<name>get_screen_shot</name><width>320</width><height>240</height>",
  };
  // Each thread has its own seed, so the two command threads send different, repeatable sequences.
  std::mt19937 random(ASeed);
  int id = 0;
  // Now and then a message, which the service shows through stationnotice.
  auto nextMessage = TClock::now() + AMessageEvery;
  while (!gStop.load()) {
    std::string body = kCommands[random() % kCommands.size()];
    // Only the thread with seed 1 sends messages, so their pace follows MessageEvery alone;
    // because the deadline advances by one period at a time, a thread that fell a period or more
    // behind sends messages on the following turns until the deadline passes now again.
    if (ASeed == 1 && TClock::now() >= nextMessage) {
      nextMessage += AMessageEvery;
      body = fmt::format("<name>show_message</name><message>Soak message {}</message>", id);
      ACounters.Messages++;
    }
    // The id is the seed and a per-thread count, so "1-7" and "2-7" differ; a message built in
    // that turn carries the count before the increment, so command "1-7" shows "Soak message 6".
    const std::string xml = fmt::format("<command id=\"{}-{}\">{}</command>", ASeed, ++id, body);
    try {
      // The shared lock only keeps a send from overlapping the Stop or the Restart; during the
      // outage sleep the lock is free, so commands sent then reach a stopped labsim and count as
      // failed.
      std::shared_lock lock(ALabLock);  // the outages stop and start labsim under the exclusive lock
      // Counted before the send, so Commands includes those that then fail.
      ACounters.Commands++;
      ALab.SendCommand(kStationName, xml, "http", seconds(10));
    } catch (const std::exception&) {
      ACounters.CommandsFailed++;
      // A failure adds half a second to the usual pause, so an outage does not turn into a tight
      // loop of failed sends.
      std::this_thread::sleep_for(milliseconds(500));
    }
    // A pause of 50 to 149 ms between commands.
    std::this_thread::sleep_for(milliseconds(50 + random() % 100));
  }
}

// Bodies that decrypt to nothing, posted straight to the command port.
void RawFlood(int APort, TCounters& ACounters, unsigned ASeed) {
  std::mt19937 random(ASeed);
  while (!gStop.load()) {
    // Between 16 and 128 bytes, in steps of 16.
    std::string body(16 * (1 + random() % 8), '\0');
    // Any byte value, NUL included.
    for (char& c : body) c = static_cast<char>(random());
    testing::RawConnection connection(APort);
    // A connection that cannot be opened is not counted at all.
    if (connection.Connected()) {
      connection.Send(fmt::format("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", body.size()) +
                      body);
      const int status = testing::AnswerStatus(connection.ReadUntilClosed(seconds(10)));
      ACounters.RawRequests++;
      if (status == 503) {
        ACounters.Refused503++;
      } else if (status != 200) {
        ACounters.RawOther++;
      }
    }
    std::this_thread::sleep_for(milliseconds(random() % 30));
  }
}

struct TVerdict {
  // Stays true unless some program judged in both windows went past a bound.
  bool Flat = true;
  std::string Table;
};

// ASamples holds each program's samples in time order; ADuration is the time the run actually
// lasted, which is what places the windows.
TVerdict Judge(const std::map<std::string, std::vector<TProgramSample>>& ASamples, double ADuration) {
  TVerdict verdict;
  std::ostringstream table;
  table << fmt::format("{:<14} {:>5} {:>12} {:>12} {:>8} {:>8} {:>8} {:>8}  {}\n", "program", "procs", "rss kB start",
                       "rss kB end", "fds st", "fds end", "thr st", "thr end", "verdict");
  // After the warm-up (the first tenth), the next quarter against the last quarter.
  const double warmUp = ADuration * 0.1;
  // For 600 s the warm-up ends at 60 s, the early window is [60, 210) and the late one is [450,
  // 600]; the two never overlap, since the early one ends at 0.35 of the run and the late one
  // starts at 0.75.
  const double window = ADuration * 0.25;
  for (const auto& name : kPrograms) {
    const auto found = ASamples.find(name);
    if (found == ASamples.end() || found->second.empty()) {
      table << fmt::format("{:<14} never ran\n", name);
      continue;
    }
    // Both start at zero, so each figure ends up as the largest seen in its window.
    TProcessSample early, late;
    int processes = 0;
    bool earlySeen = false, lateSeen = false;
    for (const auto& sample : found->second) {
      // The highest number of processes at any sample, taken outside the windows as well.
      processes = std::max(processes, sample.Processes);
      if (sample.Processes == 0) continue;
      auto keep = [&](TProcessSample& AInto) {
        AInto.RssKb = std::max(AInto.RssKb, sample.Largest.RssKb);
        AInto.Fds = std::max(AInto.Fds, sample.Largest.Fds);
        AInto.Threads = std::max(AInto.Threads, sample.Largest.Threads);
      };
      if (sample.At >= warmUp && sample.At < warmUp + window) {
        keep(early);
        earlySeen = true;
      }
      if (sample.At >= ADuration - window) {
        keep(late);
        lateSeen = true;
      }
    }
    std::string what = "flat";
    if (earlySeen && lateSeen) {
      // For example early 20000 kB gives 20000 + max(6144, 5000) = 26144 kB, so a late 26200 kB
      // fails and 26100 kB passes.
      const long rssBound = early.RssKb + std::max(kRssGrowthFloorKb, static_cast<long>(early.RssKb * kRssGrowthShare));
      if (late.RssKb > rssBound) what = fmt::format("GREW: memory above {} kB", rssBound);
      // Each later check overwrites the text of an earlier one, so when several bounds are passed
      // the table names the last, threads before descriptors before memory.
      if (late.Fds > early.Fds + kFdGrowth) what = fmt::format("GREW: descriptors above {}", early.Fds + kFdGrowth);
      if (late.Threads > early.Threads + kThreadGrowth) {
        what = fmt::format("GREW: threads above {}", early.Threads + kThreadGrowth);
      }
      if (what != "flat") verdict.Flat = false;
    } else {
      // Such a program, for instance one of the session programs that was absent for all of a
      // window, does not make the verdict fail.
      what = "not running in both windows (no verdict)";
    }
    table << fmt::format("{:<14} {:>5} {:>12} {:>12} {:>8} {:>8} {:>8} {:>8}  {}\n", name, processes, early.RssKb,
                         late.RssKb, early.Fds, late.Fds, early.Threads, late.Threads, what);
  }
  verdict.Table = table.str();
  return verdict;
}

// Sets up labsim, the settings and a running station, waits for registration, then runs the floods
// and the sampling, session and outage schedule until the time is up, judges the samples and stops
// the station.
int Run(const TOptions& AOptions) {
  TempRoot root;
  // Kept in a unique_ptr so the same LabServer can be stopped and restarted in place during
  // outages.
  auto lab = std::make_unique<LabServer>(root, kPassword, Scenario());
  std::shared_mutex labLock;
  // The command port is chosen before the settings are written and the station starts, so the raw
  // flood threads know where to post.
  const int commandPort = testing::FreeLocalPort();
  testing::WriteStationSettings(root, lab->GuardContextUrl(), kPassword, commandPort);
  // The session starts active, so the session programs can run from the start; the first change
  // ends it after SessionEvery.
  WriteSessions(root, true);
  // The service's own log at Info: the soak is about the programs, not their logs.
  Station station(root, lab->GuardContextUrl(), kPassword, fmt::format(R"({{"computer_name": "{}"}})", kStationName),
                  {}, "\"loglevel\"=dword:00000003\n");
  // Polls labsim's register lines for the station name, for at most 60 s.
  const bool registered = testing::WaitUntil(
      [&] {
        for (const auto& line : lab->Lines("register")) {
          if (line.dump().find(kStationName) != std::string::npos) return true;
        }
        return false;
      },
      seconds(60));
  if (!registered) {
    std::cerr << "the station did not register with labsim within 60 s\n" << station.Log() << "\n";
    return 3;
  }
  std::cout << fmt::format("soak: {} s, labsim away for {} s every {} s, session changes every {} s, command port {}\n",
                           AOptions.Duration.count(), AOptions.OutageLength.count(), AOptions.OutageEvery.count(),
                           AOptions.SessionEvery.count(), commandPort)
            << std::flush;

  TCounters counters;
  std::vector<std::thread> threads;
  // Two commands through labsim and three raw posts at a time: five connections
  // from 127.0.0.1 at the most, one more than the port admits, so some get 503.
  for (unsigned i = 1; i <= 2; ++i) threads.emplace_back(CommandFlood, std::cref(*lab), std::ref(labLock), std::ref(counters), i, AOptions.MessageEvery);
  // Seeds 101 to 103 keep the raw byte sequences apart from those of the command threads.
  for (unsigned i = 1; i <= 3; ++i) threads.emplace_back(RawFlood, commandPort, std::ref(counters), 100 + i);

  std::map<std::string, std::vector<TProgramSample>> samples;
  const auto start = TClock::now();
  // The first sample is taken at once; the first session change and outage come one period after
  // the start.
  auto nextSample = start, nextSession = start + AOptions.SessionEvery, nextOutage = start + AOptions.OutageEvery;
  bool sessionOn = true;
  bool keeperDied = false;
  std::ofstream report;
  // The report gets one JSON object per program per sample, flushed each time, so a run cut short
  // still leaves every line written so far.
  if (!AOptions.Report.empty()) report.open(AOptions.Report);
  while (!gStop.load()) {
    const auto now = TClock::now();
    const double at = std::chrono::duration<double>(now - start).count();
    if (now - start >= AOptions.Duration) break;
    if (now >= nextSample) {
      // The deadline advances by whole periods, so after the main loop has slept through an outage
      // it takes samples back to back until it catches up: a 20 s outage with 5 s sampling gives
      // four samples in a row, each with its own time.
      nextSample += AOptions.SampleEvery;
      const auto processes = SampleStation(root);
      for (const auto& name : kPrograms) {
        // A program with no process gets a sample of zeros, which Judge skips for its windows.
        TProgramSample sample{at, 0, {}};
        json pids = json::array();
        if (const auto found = processes.find(name); found != processes.end()) {
          sample.Processes = static_cast<int>(found->second.size());
          for (const auto& p : found->second) {
            pids.push_back(p.Pid);
            sample.Largest.RssKb = std::max(sample.Largest.RssKb, p.RssKb);
            sample.Largest.Fds = std::max(sample.Largest.Fds, p.Fds);
            sample.Largest.Threads = std::max(sample.Largest.Threads, p.Threads);
          }
        }
        samples[name].push_back(sample);
        if (report.is_open()) {
          report << json{{"at", at},
                         {"program", name},
                         {"processes", sample.Processes},
                         {"pids", pids},
                         {"rss_kb", sample.Largest.RssKb},
                         {"fds", sample.Largest.Fds},
                         {"threads", sample.Largest.Threads}}
                        .dump()
                 << "\n"
                 << std::flush;
        }
      }
      // Only stationkeeper must be present at every sample; its absence ends the run at once with
      // exit code 1, while the other programs may be missing whenever the session is off.
      if (!processes.contains("stationkeeper")) {
        keeperDied = true;
        break;
      }
    }
    if (now >= nextSession) {
      nextSession += AOptions.SessionEvery;
      sessionOn = !sessionOn;
      WriteSessions(root, sessionOn);
      counters.SessionChanges++;
      // The end of a session ends its programs, as logind does on a real station.
      if (!sessionOn) EndSessionPrograms(root);
    }
    if (now >= nextOutage) {
      nextOutage += AOptions.OutageEvery;
      {
        // Waits until neither command thread is in the middle of a send.
        std::lock_guard lock(labLock);
        lab->Stop();
      }
      counters.Outages++;
      // Sampling and session changes pause for the whole outage, since this thread sleeps through
      // it.
      std::this_thread::sleep_for(AOptions.OutageLength);
      std::lock_guard lock(labLock);
      lab->Restart();
      // Skips the 200 ms pause so the time limit and the overdue sample deadline are checked at
      // once.
      continue;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  // The time actually run, shorter than asked for after a signal or when stationkeeper died.
  const double duration = std::chrono::duration<double>(TClock::now() - start).count();
  // Each flood thread ends after its current turn, which can include waiting out a 10 s answer
  // timeout.
  gStop.store(true);
  for (auto& thread : threads) thread.join();

  // Judged even when stationkeeper died, so its table is printed before the failure.
  const TVerdict verdict = Judge(samples, duration);
  std::cout << fmt::format("ran {:.0f} s: {} outages of labsim, {} session changes\n", duration,
                           counters.Outages.load(), counters.SessionChanges.load())
            << fmt::format("{} commands through labsim ({} of them messages), {} not delivered or not answered\n",
                           counters.Commands.load(), counters.Messages.load(), counters.CommandsFailed.load())
            << fmt::format("{} raw posts to the command port: {} answered 503, {} neither 200 nor 503\n",
                           counters.RawRequests.load(), counters.Refused503.load(), counters.RawOther.load())
            << fmt::format("bounds: memory +{:.0f} % (at least +{} kB), descriptors +{}, threads +{}, "
                           "the last quarter against the quarter after the first tenth\n",
                           kRssGrowthShare * 100, kRssGrowthFloorKb, kFdGrowth, kThreadGrowth)
            << verdict.Table;
  if (keeperDied) {
    std::cout << "stationkeeper is gone\n" << station.Log() << "\n";
    return 1;
  }
  // A missing exit status or a nonzero one counts as not stopping cleanly.
  const auto stopped = station.Stop();
  if (!stopped || *stopped != 0) {
    std::cout << "stationkeeper did not stop cleanly\n";
    return 1;
  }
  std::cout << (verdict.Flat ? "soak: flat\n" : "soak: GREW\n");
  return verdict.Flat ? 0 : 1;
}

// Reads name and value pairs; a name without a value, an unknown name or a value stol cannot read
// gives nothing, and a later option overrides an earlier one, so "--minutes 2 --seconds 30" runs
// for 30 s.
std::optional<TOptions> ParseArguments(int argc, char** argv) {
  TOptions options;
  auto secondsOf = [](const char* AText) { return seconds(std::stol(AText)); };
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string name = argv[i];
      if (i + 1 >= argc) return std::nullopt;
      const char* value = argv[++i];
      if (name == "--minutes") {
        options.Duration = seconds(60 * std::stol(value));
      } else if (name == "--seconds") {
        options.Duration = secondsOf(value);
      } else if (name == "--outage-every") {
        options.OutageEvery = secondsOf(value);
      } else if (name == "--outage-length") {
        options.OutageLength = secondsOf(value);
      } else if (name == "--session-every") {
        options.SessionEvery = secondsOf(value);
      } else if (name == "--message-every") {
        options.MessageEvery = secondsOf(value);
      } else if (name == "--sample-every") {
        options.SampleEvery = secondsOf(value);
      } else if (name == "--report") {
        options.Report = value;
      } else {
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // An outage length of zero is allowed and stops and restarts labsim straight after each other.
  if (options.Duration.count() <= 0 || options.OutageEvery.count() <= 0 || options.OutageLength.count() < 0 ||
      options.SessionEvery.count() <= 0 || options.SampleEvery.count() <= 0 || options.MessageEvery.count() <= 0) {
    return std::nullopt;
  }
  return options;
}

}  // namespace kestrum::soak

int main(int argc, char** argv) {
  const auto options = kestrum::soak::ParseArguments(argc, argv);
  if (!options) {
    std::cerr << "usage: kestrum-soak [--minutes M | --seconds S] [--outage-every S] [--outage-length S]\n"
                 "                    [--session-every S] [--message-every S] [--sample-every S] [--report FILE]\n";
    return 2;
  }
  // Installed only after the arguments are accepted; an interrupt ends the run early but the
  // samples taken so far are still judged.
  signal(SIGINT, kestrum::soak::OnSignal);
  signal(SIGTERM, kestrum::soak::OnSignal);
  // Writing to a socket the other side has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  try {
    return kestrum::soak::Run(*options);
  } catch (const std::exception& e) {
    std::cerr << "soak: " << e.what() << "\n";
    // An exception from the run exits with 1, the same code as growth.
    return 1;
  }
}
