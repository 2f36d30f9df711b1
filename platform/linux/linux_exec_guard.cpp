/*
 * Holds each program start on the watched filesystems until it is answered, through a fanotify
 * permission group. Start opens the group, the mount table, a stop eventfd and /proc, marks the
 * wanted filesystems, then starts two threads. Answer polls the group, the mount table and the
 * stop event, describes each execution and asks Judge at once. An answer of Later puts one
 * TPending into both FWaiting, which only the answering thread touches, and FQueue, which the
 * worker drains to call Decide. Only the first caller of TPending::Claim answers and closes an
 * attempt's descriptor: the worker, the expiry or Stop.
 */
#include "platform/linux/linux_exec_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/linux/exec_guard_mounts.h"
#include "platform/linux/proc_stat.h"

namespace kestrum::platform {

namespace {

std::string ErrorText(int AError) { return std::strerror(AError); }

// Closes only a real descriptor and always leaves -1, so CloseAll can run from both Stop and the
// destructor without closing a number twice.
void CloseFd(int& AFd) {
  if (AFd >= 0) ::close(AFd);
  AFd = -1;
}

// Rewinds first so the same mountinfo descriptor can be reread after each change. A failed seek
// gives an empty text, and reading ends at end of file or on any error other than EINTR.
std::string ReadWhole(int AFd) {
  std::string text;
  if (::lseek(AFd, 0, SEEK_SET) != 0) return text;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(AFd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace

TLinuxExecGuard::TLinuxExecGuard(TCensusSessions ASessions) : FSessions(std::move(ASessions)) {}

// Stop is harmless on a guard never started: no thread is joinable, FWaiting is empty and every
// descriptor is already -1.
TLinuxExecGuard::~TLinuxExecGuard() { Stop(); }

TExecGuardStart TLinuxExecGuard::Start(const TExecGuardOptions& AOptions, TExecGuardHandlers AHandlers) {
  using TKind = TExecGuardStart::TKind;
  // A joinable answerer means Start ran without Stop. After Stop both threads are joined, so the
  // guard can be started again.
  if (FActive.load() || FAnswerer.joinable()) return {TKind::Failed, "The exec guard is already on."};
  if (!AHandlers.Judge || !AHandlers.Decide) return {TKind::Failed, "The exec guard needs its judge and its worker."};
  FOptions = AOptions;
  FHandlers = std::move(AHandlers);

  // Permission events need the content class. FAN_NONBLOCK lets ReadEvents drain the group until
  // read fails, instead of blocking the answering thread. The second set of flags is how each
  // event's descriptor of the executed file is opened.
  FGroup = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (FGroup < 0) {
    const int error = errno;
    // These errors mean the kernel or the privileges give no fanotify at all, so the caller sees
    // Unsupported rather than Failed.
    const TKind kind = error == EPERM || error == EINVAL || error == ENOSYS ? TKind::Unsupported : TKind::Failed;
    return {kind, "fanotify: " + ErrorText(error)};
  }
  FMountTable = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  FStopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  FProc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // CloseAll closes whichever of the four did open, the group included.
  if (FMountTable < 0 || FStopEvent < 0 || FProc < 0) {
    const std::string why = "the mount table, /proc or an event cannot be opened: " + ErrorText(errno);
    CloseAll();
    return {TKind::Failed, why};
  }
  int unsupported = 0;
  int marked = 0;
  MarkMounts(unsupported, marked);
  // Only when marks were refused with EINVAL and none held is the guard unsupported. With no
  // wanted mount at all both counts are 0 and the guard still starts, to mark filesystems mounted
  // later.
  if (marked == 0 && unsupported > 0) {
    // A kernel before permission events on execution refuses the event itself.
    CloseAll();
    return {TKind::Unsupported, "fanotify: no execution permission events"};
  }
  {
    std::lock_guard lock(FQueueLock);
    // Reset under the lock the worker reads it with, since an earlier Stop left it true.
    FStopping = false;
  }
  FActive = true;
  FWorker = std::thread([this] { Work(); });
  FAnswerer = std::thread([this] { Answer(); });
  return {};
}

void TLinuxExecGuard::Stop() {
  // The answerer goes first. Once it has joined, no event is read and no expiry touches FWaiting,
  // so the loop below has FWaiting to itself.
  if (FAnswerer.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(FStopEvent, &one, sizeof one);
    FAnswerer.join();
  }
  // Setting FStopping under the lock before notifying keeps the worker from missing the wake-up
  // between its check and its wait. An attempt it is deciding is finished before join returns.
  if (FWorker.joinable()) {
    {
      std::lock_guard lock(FQueueLock);
      FStopping = true;
    }
    FQueueWake.notify_all();
    FWorker.join();
  }
  // What still waits goes through: nobody is left to decide it.
  for (const auto& pending : FWaiting) {
    // Claim skips attempts the worker or the expiry already answered, so no descriptor is answered
    // or closed twice.
    if (pending->Claim()) {
      Respond(pending->Fd, TExecVerdict::Allow);
      ::close(pending->Fd);
    }
  }
  FWaiting.clear();
  FQueue.clear();
  CloseAll();
  FActive = false;
}

void TLinuxExecGuard::CloseAll() {
  CloseFd(FGroup);
  CloseFd(FMountTable);
  CloseFd(FStopEvent);
  CloseFd(FProc);
  FMarked.clear();
}

// FAN_MARK_FILESYSTEM marks the whole filesystem behind a mount point, so FMarked is keyed by
// device, and two mount points of one device get one mark.
void TLinuxExecGuard::MarkMounts(int& AUnsupported, int& AMarked) {
  const std::vector<TMountEntry> mounts = ParseMountInfo(ReadWhole(FMountTable));
  for (const TMountEntry& mount : MountsToWatch(mounts, FOptions.MountPoints)) {
    if (FMarked.count(mount.Device) > 0) continue;
    if (::fanotify_mark(FGroup, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC_PERM, AT_FDCWD,
                        mount.MountPoint.c_str()) != 0) {
      const int error = errno;
      // Only EINVAL counts toward unsupported; any other error is just noted.
      if (error == EINVAL) ++AUnsupported;
      // Marked or not, it is not tried again until it is mounted anew.
      FMarked.insert(mount.Device);
      Note("The exec guard leaves " + mount.MountPoint + " (" + mount.FsType + ") alone: " + ErrorText(error));
      continue;
    }
    FMarked.insert(mount.Device);
    ++AMarked;
    Note("The exec guard watches " + mount.MountPoint + " (" + mount.FsType + ")");
  }
  // A filesystem unmounted since may come back as another with its device number.
  std::set<std::uint64_t> present;
  for (const TMountEntry& mount : mounts) present.insert(mount.Device);
  std::erase_if(FMarked, [&present](std::uint64_t device) { return present.count(device) == 0; });
}

// Runs until the stop event is signalled. The stop check comes before reading, so events still
// queued then are left for the group's close.
void TLinuxExecGuard::Answer() {
  // Every start of a program on the machine waits for this thread: on a busy
  // machine it goes before ordinary work (best effort; a failure changes nothing else).
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
  // mountinfo reports a change in the mount table with POLLPRI (and POLLERR), not POLLIN.
  pollfd watched[3] = {{FGroup, POLLIN, 0}, {FMountTable, POLLPRI, 0}, {FStopEvent, POLLIN, 0}};
  for (;;) {
    // poll fails only for a moment (a signal, memory): this thread must not end
    // while the group is open, or every execution would wait for it.
    const int ready = ::poll(watched, 3, PollTimeoutMs());
    if (ready > 0) {
      if (watched[2].revents != 0) break;
      if (watched[0].revents & POLLIN) ReadEvents();
      if (watched[1].revents & (POLLPRI | POLLERR)) {
        int unsupported = 0;
        int marked = 0;
        MarkMounts(unsupported, marked);
      }
    }
    // Runs after every wake-up, a timeout or a failed poll included, so deadlines are checked even
    // when no event came.
    ExpirePending();
  }
}

// Sleeps until the earliest deadline, or forever (-1) when nothing waits. The cast truncates, so
// one millisecond is added: 250.4 ms left gives 250, returned as 251, so poll wakes after the
// deadline rather than just before it.
int TLinuxExecGuard::PollTimeoutMs() const {
  if (FWaiting.empty()) return -1;
  auto first = FWaiting.front()->Deadline;
  for (const auto& pending : FWaiting) first = std::min(first, pending->Deadline);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(first - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

void TLinuxExecGuard::ReadEvents() {
  // Aligned so the bytes can be walked as fanotify_event_metadata records; FAN_EVENT_OK and
  // FAN_EVENT_NEXT step by each event_len within the bytes read.
  alignas(fanotify_event_metadata) char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(FGroup, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // The group is non-blocking, so reading ends once the queue is empty (EAGAIN) or the read
    // fails.
    if (count <= 0) return;
    ssize_t left = count;
    for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, left);
         event = FAN_EVENT_NEXT(event, left)) {
      // An event of another metadata version is not parsed, and one without a descriptor has
      // nothing to answer or close.
      if (event->vers != FANOTIFY_METADATA_VERSION || event->fd < 0) continue;
      if (event->mask & FAN_OPEN_EXEC_PERM) {
        Handle(event->fd, event->pid);
      } else {
        ::close(event->fd);
      }
    }
  }
}

// Runs on the answering thread, so Judge delays every execution it sees. Later hands the attempt
// to the worker.
void TLinuxExecGuard::Handle(int AFd, pid_t APid) {
  TExecAttempt attempt;
  TExecAnswer answer;
  try {
    attempt = Describe(AFd, APid);
    answer = FHandlers.Judge(attempt);
  } catch (const std::exception& e) {
    // Describe or Judge throwing lets the program run and reports it as late with the reason. If
    // Describe threw, attempt is still empty.
    Respond(AFd, TExecVerdict::Allow);
    ::close(AFd);
    Report(attempt, {}, true, std::string("the judge failed: ") + e.what());
    return;
  }
  if (answer.Verdict != TExecVerdict::Later) {
    Respond(AFd, answer.Verdict);
    ::close(AFd);
    // An Allow is answered without a report; only a Deny reaches Answered.
    if (answer.Verdict == TExecVerdict::Deny) Report(attempt, answer, false, {});
    return;
  }
  // Both containers hold the same TPending: FWaiting so the answering thread can time it out,
  // FQueue so the worker can decide it.
  auto pending = std::make_shared<TPending>();
  pending->Fd = AFd;
  pending->Attempt = std::move(attempt);
  pending->Deadline = std::chrono::steady_clock::now() + FOptions.Deadline;
  FWaiting.push_back(pending);
  {
    std::lock_guard lock(FQueueLock);
    FQueue.push_back(std::move(pending));
  }
  FQueueWake.notify_one();
}

// An entry leaves FWaiting once anyone has claimed it. One past its deadline that is claimed here
// is allowed and reported. If the worker claimed it first, it stays until the next pass, when
// Claimed is true.
void TLinuxExecGuard::ExpirePending() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(FWaiting, [&](const std::shared_ptr<TPending>& pending) {
    if (pending->Claimed.load()) return true;
    if (now < pending->Deadline || !pending->Claim()) return false;
    Respond(pending->Fd, TExecVerdict::Allow);
    ::close(pending->Fd);
    Report(pending->Attempt, {}, true,
           "no decision within " + std::to_string(FOptions.Deadline.count()) + " ms; the monitor's round decides");
    return true;
  });
}

// Takes attempts one at a time in arrival order, so a slow Decide holds the others back while
// their deadlines run.
void TLinuxExecGuard::Work() {
  for (;;) {
    std::shared_ptr<TPending> pending;
    {
      std::unique_lock lock(FQueueLock);
      FQueueWake.wait(lock, [this] { return FStopping || !FQueue.empty(); });
      if (FStopping) return;
      pending = std::move(FQueue.front());
      FQueue.pop_front();
    }
    // Skips one the expiry already allowed, without calling Decide.
    if (pending->Claimed.load()) continue;  // late already
    TExecAnswer answer;
    std::string failure;
    try {
      answer = FHandlers.Decide(pending->Attempt);
      // The worker cannot put the answer off again, so Later becomes Allow.
      if (answer.Verdict == TExecVerdict::Later) answer.Verdict = TExecVerdict::Allow;
    } catch (const std::exception& e) {
      answer = {};
      failure = std::string("the decision failed: ") + e.what();
    }
    // A decision reached after the expiry claimed the attempt is dropped; the expiry has already
    // answered it.
    if (!pending->Claim()) continue;
    Respond(pending->Fd, answer.Verdict);
    ::close(pending->Fd);
    if (!failure.empty()) {
      Report(pending->Attempt, answer, true, failure);
    } else if (answer.Verdict == TExecVerdict::Deny) {
      Report(pending->Attempt, answer, false, {});
    }
  }
}

// Each read that fails leaves its field of the attempt at its default.
TExecAttempt TLinuxExecGuard::Describe(int AFd, pid_t APid) const {
  TExecAttempt attempt;
  attempt.Pid = static_cast<int>(APid);
  struct stat info {};
  if (::fstat(AFd, &info) == 0) {
    attempt.Device = static_cast<std::uint64_t>(info.st_dev);
    attempt.Inode = static_cast<std::uint64_t>(info.st_ino);
    // In nanoseconds: 2 s and 5 ns give 2000000005.
    attempt.ChangeTime = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  }
  // The file as opened: /proc/<pid>/exe still names the program being replaced.
  char link[32];
  std::snprintf(link, sizeof link, "self/fd/%d", AFd);
  char path[4096];
  // Read relative to /proc. One byte is kept spare and the returned length, not a terminator,
  // bounds the copy, so a failed or empty read leaves Path empty.
  const ssize_t length = ::readlinkat(FProc, link, path, sizeof path - 1);
  if (length > 0) attempt.Path.assign(path, static_cast<std::size_t>(length));
  const std::optional<uid_t> uid = proc::ReadRealUid(FProc, APid);
  // An unreadable uid counts as 0, so the session look-up below is skipped for it too.
  attempt.Uid = uid.value_or(0);
  if (const auto stat = proc::ReadStat(FProc, APid)) attempt.Start = stat->StartTime;
  if (const auto running = proc::ReadExecutableId(FProc, APid)) {
    attempt.RunningDevice = running->Device;
    attempt.RunningInode = running->Inode;
  }
  // Root's processes are never in anyone's way: their session is not asked.
  if (attempt.Uid != 0 && FSessions.OfProcess && FSessions.DisplayOf) {
    attempt.SessionId = CensusSessionOf(FSessions.OfProcess(APid), attempt.Uid, FSessions.DisplayOf);
  }
  return attempt;
}

void TLinuxExecGuard::Respond(int AFd, TExecVerdict AVerdict) const {
  fanotify_response response{};
  response.fd = AFd;
  // Anything other than Deny, Later included, is answered FAN_ALLOW.
  response.response = AVerdict == TExecVerdict::Deny ? FAN_DENY : FAN_ALLOW;
  ssize_t written = 0;
  do {
    // Only EINTR is retried; other write errors are not reported.
    written = ::write(FGroup, &response, sizeof response);
  } while (written < 0 && errno == EINTR);
}

void TLinuxExecGuard::Report(const TExecAttempt& AAttempt, const TExecAnswer& AnAnswer, bool ALate,
                             std::string_view AWhy) const {
  // The handler is optional, and an exception it throws is swallowed so that neither thread stops.
  if (!FHandlers.Answered) return;
  try {
    FHandlers.Answered(AAttempt, AnAnswer, ALate, AWhy);
  } catch (const std::exception&) {
    // A report lost is no reason to stop answering.
  }
}

void TLinuxExecGuard::Note(std::string_view ALine) const {
  if (!FHandlers.Note) return;
  try {
    FHandlers.Note(ALine);
  } catch (const std::exception&) {
  }
}

}  // namespace kestrum::platform
