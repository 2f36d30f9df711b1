#pragma once
// The service's handle on the UI module (StationDesk): starts it in a session as
// that session's user with a fresh link key, stops it, remembers whether an
// interactive user is present, and sends it the commands of the local link.
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/local_link.h"
#include "common/locked_status.h"
#include "platform/processes.h"
#include "platform/types.h"
#include "service/localserver/back_off_retry.h"
#include "service/localserver/lock_holder_watch.h"
#include "service/localserver/tamper_guard.h"

namespace kestrum {

class TUserSession;
class TUserSessionsList;

// What the connector works with. Every member may be left empty; the comment says
// what counts then.
struct TUIModuleConnectorContext {
  // The sessions of a multi-session station; null on a single-session station.
  TUserSessionsList* Sessions = nullptr;
  bool SupportMultipleSessions = false;
  // The UI module program; empty: "stationdesk" in the running program's folder.
  std::string ProgramPath;
  // Where the UI modules' log files go, with a trailing slash; empty: "Logs" in
  // the program data folder.
  std::string LogFolder;
  // The port the UI module calls the service on (the local link's).
  std::function<int()> ListenerPort;
  // Whether the local link listens; empty: it does. No UI module is started
  // while it does not: it would find no service there and end at once.
  std::function<bool()> ServiceListening;
  // The banner list for "send_banners", as a "banners" element; empty: no banners.
  std::function<std::string()> BannersXml;
  // The product-key switches the UI module needs; empty: ReadProductUISwitches().
  std::function<std::vector<locallink::TUISwitch>()> UISwitches;
  // While a session's UI module has not announced its port: how long to wait
  // between looks, and how many looks.
  std::chrono::milliseconds PortWait{500};
  int PortWaitAttempts = 5;
  // Bounds of every exchange, so that a hung UI module cannot block a sender.
  std::chrono::milliseconds ConnectTimeout{2000};
  std::chrono::milliseconds ReadTimeout{5000};
  // A screenshot may take the UI module a while to grab and encode.
  std::chrono::milliseconds ScreenshotReadTimeout{30000};
  // How long a kill waits for the UI module to end.
  int KillWaitMs = 2000;

  // The system account the UI module runs as in an X11 session; empty: the
  // key-store value "StationDeskAccount", else "kestrum-desk".
  std::string Account;
  // Where each session's UI module gets its runtime folder, with a trailing
  // slash; empty: "/run/kestrum-guard/desk/" below the machine root (root's,
  // 0755; off the data folder, whose disk the user may fill).
  std::string RuntimeFolder;
  // The lock status decided for the session's screen; empty: what was last
  // sent to it.
  std::function<TLockedStatus(std::uint32_t ASessionId)> LockedStatus;
  // The session's lock was lost once too often (its UI module is being ended or
  // its lock is not taken): the service's answer to tampering.
  std::function<void(std::uint32_t ASessionId, const std::string& AReason)> Tampered;
  // A lock the UI module has not acknowledged is sent again after this pause;
  // after LockAckBound its UI module is ended and started again.
  std::chrono::milliseconds LockRetryPause{1000};
  std::chrono::milliseconds LockAckBound{5000};
  // The pauses between starts of a UI module that never reached the service.
  TBackOffPauses StartPauses;
  // A session that should be locked is started again after this pause, without
  // growing pauses: its screen is open meanwhile.
  std::chrono::milliseconds LockedStartPause{500};
  TTamperLimits TamperLimits;
  // A session that should be locked and has its display, without a UI module
  // that holds its lock for this long, gets the tamper action.
  std::chrono::milliseconds NoHolderBound{TLockHolderWatch::kDefaultBound};
};

// The account StationDesk runs as: the key-store value "StationDeskAccount",
// else kDefaultDeskAccount.
inline constexpr const char* kDefaultDeskAccount = "kestrum-desk";
std::string DeskAccount();

// The switches of the product key handed to the UI module: its own switches, the
// log level and the log size. The instructor password's digest stays in the
// service, which checks unlock passwords itself.
std::vector<locallink::TUISwitch> ReadProductUISwitches();

// The folder of the UI modules' runtime folders (StationDesk's per session, the
// screenshot capture's), with a trailing slash: root's, 0755, on /run.
std::string DeskRuntimeFolder();

class TUIModuleConnector {
 public:
  explicit TUIModuleConnector(TUIModuleConnectorContext AContext);
  ~TUIModuleConnector();
  TUIModuleConnector(const TUIModuleConnector&) = delete;
  TUIModuleConnector& operator=(const TUIModuleConnector&) = delete;

  // ---- Starting and stopping ---------------------------------------------------

  // A user logged on in the session (the console's, or one without a client host).
  void UserLogin(std::uint32_t SessionId, bool ChangeInteractiveUserPresent);
  // The console user logged off; stops no process.
  void UserLogoff(bool ChangeInteractiveUserPresent);
  // A user's logon in a session whose UI module is started on its own (one with
  // a remote host): its log starts fresh, then the UI module starts.
  bool StartForNewUser(std::uint32_t SessionId);
  // The monitor found no UI module while one should run: start it again.
  void LostUIModule();
  // Starts the UI module in the session with a new link key for that session;
  // false (and logged) when it could not be started.
  bool StartApplication(std::uint32_t SessionId);
  // Ends every process of the list that is the UI module program.
  void StopApplication(const std::vector<platform::TProcessEntry>& AProcesses);
  // Ends the UI modules of one session (a fresh census).
  void StopUIModule(std::uint32_t SessionId);
  // Ends every UI module running now (at start: those of an earlier service
  // process; at stop: ours).
  void StopAllUIModules();
  // Makes every waiting sender give up; nothing is sent afterwards, nothing is
  // started again.
  void Shutdown();

  // ---- Supervision ---------------------------------------------------------------
  // The connector follows each UI module it starts until it ends: one that ends
  // while its session still wants one is started again at once when the session's
  // UI module has reached the service before (else after a growing pause, and
  // reported: a broken installation must not spin); a lock it does not
  // acknowledge is sent again, and after a bound its UI module is ended and
  // started again. A lock lost that way too often is tampering.

  // A UI module started by this connector runs in the session (for a
  // single-session station, a negative id asks for the console's).
  bool UIModuleRuns(std::int64_t SessionId) const;
  // The session's UI module has a lock status it has not acknowledged.
  std::optional<TLockedStatus> UnacknowledgedLock(std::uint32_t SessionId) const;
  // The session's UI module answered its last lock push that cover and grabs hold.
  bool LockHeld(std::uint32_t SessionId) const;
  // A UI module of the session has reached the service: one that can show it a
  // message (a broken installation's never does).
  bool LockScreenReached(std::uint32_t SessionId) const;
  // Puts the message on the session's lock screen: at once when its UI module has
  // reached the service, else right after the next one's status request; kept
  // for at most AFor. Returns at once.
  void ShowAfterStatus(std::uint32_t SessionId, const std::string& AMessage, const std::string& ATitle,
                       std::chrono::milliseconds AFor);
  // The session's lock screen lost its hold (it says why) while running: counted
  // like a lock screen that ended, when the session should be locked.
  void LockLostByUIModule(std::uint32_t SessionId, const std::string& AReason);

  // ---- State -------------------------------------------------------------------

  bool AppStarted() const { return FAppStarted.load(); }
  bool InteractiveUserPresent() const { return FInteractiveUserPresent.load(); }
  std::uint32_t SessionId() const { return FSessionId.load(); }
  int UIModulePort() const { return FUIModulePort.load(); }
  // The port a UI module announced with "get_status" (0 counts as the first UI
  // port). Multi-session: into the session's entry, when it exists. Single
  // session: only from the session the console's UI module was started in. A
  // UI module this connector started has the port of the socket it was handed;
  // another port is not recorded. False when nothing was recorded. Either way
  // the session's UI module has reached the service.
  bool RecordUIModulePort(std::uint32_t SessionId, int Port);
  // The session's UI module said its lock cannot hold keyboard and mouse (a
  // Wayland session): warned once per session in the station log and the event
  // log, and remembered until the session's UI module is stopped.
  void NoteLockHoldsNoInput(std::uint32_t SessionId);
  bool LockHoldsInput(std::uint32_t SessionId) const;
  // The link key of the UI module last started in the session.
  std::optional<TBytes> SessionKey(std::uint32_t SessionId) const;
  // The session's command counter when its UI module was started (without
  // one: now); commands to it count on from there, across its restarts.
  std::uint64_t CommandCounterAtStart(std::uint32_t SessionId) const;
  // The session's UI module is gone for good: its next start gets a new key.
  void ForgetSessionKey(std::uint32_t SessionId);
  const std::string& ProgramPath() const { return FProgramPath; }
  // The log file the UI module of that session writes.
  std::string LogFileName(std::uint32_t SessionId) const;
  // The multi-session station's session list (null on a single-session station).
  TUserSessionsList* Sessions() const { return FContext.Sessions; }
  bool SupportMultipleSessions() const { return FContext.SupportMultipleSessions; }
  std::vector<locallink::TUISwitch> UISwitches() const;
  std::string BannersXml() const;

  // ---- Commands (each answers whether the exchange completed) --------------------
  // A positive SessionId addresses that session; otherwise the host name does
  // (an empty one: the console's UI module).

  bool DoCommandGetScreenShot(int Width, int Height, TBytes& ScreenShot, const std::string& Message, int SessionId,
                              const std::string& Hostname, bool UseNativeResolution);
  bool DoCommandSendEmergencyMessage(const std::string& Message, const std::string& Title, int SessionId,
                                     const std::string& Hostname, double Expires, const std::string& MessageId);
  bool DoCommandCancelEmergencyMessage(const std::string& MessageId, const std::string& Hostname, int SessionId);
  // The banner cache's list (context), or the given "banners" element, to every session.
  bool DoCommandSendBanners();
  bool DoCommandSendBanners(const pugi::xml_node& ABanners);
  bool DoCommandSetLocked(TLockedStatus Locked, const std::string& Hostname, int SessionId = -1);
  bool DoCommandSetLoginStatus(bool IsUserPresent);
  bool DoCommandSetSLUserChecked(bool SLUserChecked, const std::string& Hostname, int SessionId = -1);
  bool DoCommandLogout();
  // The settings element text (never with the password hash), to every session.
  bool DoCommandSetSettings(const std::string& Settings);

  // One exchange: finds the target's socket (or port) and key, seals the
  // command with the session's next counter, posts, and reads the answer
  // (decrypted when asked). A session takes one command at a time, so that they
  // arrive in the order of their counters. True once the answer has arrived
  // (and, when asked, decrypted under the session's key).
  bool PostCommand(const std::string& AText, TBytes* AAnswer, bool ADecryptAnswer, int SessionId,
                   const std::string& Hostname, std::optional<std::chrono::milliseconds> AReadTimeout = std::nullopt);

 private:
  struct TTarget {
    int Port = -1;
    std::uint32_t SessionId = 0;
    // The command socket of the UI module this connector started and follows.
    std::string Socket;
  };
  // The command socket of the session's UI module, when this connector started
  // it and follows it.
  std::optional<std::string> LaunchSocket(std::uint32_t SessionId) const;
  // A session's turn to send: one command at a time, waited for with a bound.
  // (A flag under a plain mutex: timed mutexes wait through a call the thread
  // checker does not know.)
  struct TSendTurn {
    std::mutex Lock;
    std::condition_variable Free;
    bool Busy = false;
    bool Take(std::chrono::milliseconds AWait) {
      std::unique_lock lock(Lock);
      if (!Free.wait_for(lock, AWait, [this] { return !Busy; })) return false;
      Busy = true;
      return true;
    }
    void Give() {
      {
        std::lock_guard lock(Lock);
        Busy = false;
      }
      Free.notify_one();
    }
  };
  std::shared_ptr<TSendTurn> SendLock(std::uint32_t SessionId);
  // The port and session of the addressed UI module; nothing when there is none.
  std::optional<TTarget> FindTarget(int SessionId, const std::string& Hostname);
  // Posts the text to every session (multi-session) or to the console's UI module.
  bool PostToEverySession(const std::string& AText);
  // Waits for the pause; false when the connector shuts down meanwhile.
  bool Pause(std::chrono::milliseconds ADuration);
  void Kill(const platform::TProcessEntry& AProcess);
  void Kill(int APid, std::uint64_t AStartTime);
  bool ShuttingDown();

  // A UI module this connector started and follows.
  struct TLaunch {
    int Pid = 0;
    std::uint64_t StartTime = 0;
    std::uint64_t Ticket = 0;
    int Port = 0;
    std::string Socket;  // its command server's, when it has one
    std::uint64_t CounterAtStart = 0;
    bool Reached = false;  // it sent its status request
  };
  // What the connector keeps of a session's UI modules across their restarts.
  struct TSupervision {
    bool Reached = false;  // one of them reached the service
    std::optional<TLockedStatus> Pending;  // a lock status not acknowledged
    std::chrono::steady_clock::time_point PendingSince, LastTry;
    std::chrono::milliseconds NextPause{0};  // of starts that never reach the service
    std::chrono::steady_clock::time_point NextStart;
    bool ToldNotReaching = false;
    bool Attempted = false;  // a start was tried: the session is one that has a UI module
    bool Held = false;  // the running one answered a lock push: cover and grabs hold
    bool NotHeldCounted = false;  // its "not held" counted as a loss already
    std::optional<TLockedStatus> LastPushed;
    std::string Trouble;  // why none holds the lock, for the tamper report
  };
  // A message for the session's next lock screen.
  struct TNotice {
    std::string Message;
    std::string Title;
    std::chrono::steady_clock::time_point Until;
    bool Due = false;  // a UI module that reached the service runs
  };
  // The multi-session entry a command addresses (Sessions must be set).
  std::shared_ptr<TUserSession> AddressedSession(int SessionId, const std::string& Hostname) const;
  // The session of the addressed UI module, without waiting for its port.
  std::optional<std::uint32_t> TargetSession(int SessionId, const std::string& Hostname) const;
  // The session should have a UI module (its user is logged on).
  bool Wanted(std::uint32_t SessionId) const;
  bool ShouldBeLocked(std::uint32_t SessionId) const;
  // Takes the record out (no restart follows) and ends its process.
  void EndLaunch(std::uint32_t SessionId);
  // Forgets the record and the supervision of a session whose user is gone.
  void ForgetSession(std::uint32_t SessionId);
  // A push of the status (a retry of a pending one, or a new one) and its outcome
  // (AHolds: what the answer said of cover and grabs). True when the answer is a
  // lost lock to be counted.
  bool NoteLockPushed(std::uint32_t SessionId, TLockedStatus AStatus, bool AAcknowledged, bool ARetry,
                      std::optional<bool> AHolds = std::nullopt);
  // A lost lock: in the log and the journal, and counted; one too many is tampering.
  void LockLost(std::uint32_t SessionId, const std::string& AText);
  // The status the session's screen should hold; nothing when unlocked.
  std::optional<TLockedStatus> StatusToHold(std::uint32_t SessionId) const;
  // Pushes the status to the session's UI module and notes the outcome.
  void PushLock(std::uint32_t SessionId, TLockedStatus AStatus, bool ARetry,
                std::optional<std::chrono::milliseconds> AReadTimeout);
  // Sessions that should be locked without a holder for too long: tampering.
  void WatchHolders();
  void DeliverNotices();
  // Wakes the supervisor for a round now.
  void WakeSupervisor();
  // The follower's call: the UI module of the launch ended.
  void Ended(std::uint32_t SessionId, int APid);
  void Supervise();
  void HandleEnd(std::uint32_t SessionId, int APid);
  void RetryLocks();
  void StartDue();
  // The pause before the next start of a UI module that did not reach the service.
  void PostponeStart(std::uint32_t SessionId, const std::string& AWhy);

  const TUIModuleConnectorContext FContext;
  const std::string FProgramPath;
  std::atomic<bool> FAppStarted{false};
  std::atomic<bool> FInteractiveUserPresent{false};
  std::atomic<std::uint32_t> FSessionId{0};
  std::atomic<int> FUIModulePort{locallink::kFirstUIPort};

  mutable std::mutex FKeysLock;
  std::map<std::uint32_t, TBytes> FKeys;
  std::set<std::uint32_t> FUnheldLocks;     // guarded by FKeysLock
  std::set<std::uint32_t> FAwaitingDisplay;  // guarded by FKeysLock: told once each
  // Guarded by FKeysLock: the last command counter of each session (never
  // reset: a session's new key or new UI module counts on).
  std::map<std::uint32_t, std::uint64_t> FCommandCounters;
  std::map<std::uint32_t, std::shared_ptr<TSendTurn>> FSendLocks;

  std::mutex FShutdownLock;
  std::condition_variable FShutdownSignal;
  bool FShutdown = false;

  // Guarded by FKeysLock.
  std::map<std::uint32_t, TLaunch> FLaunches;
  std::map<std::uint32_t, TSupervision> FSupervision;
  // Guarded by FShutdownLock: ends the follower saw, for the supervisor.
  std::deque<std::pair<std::uint32_t, int>> FEnded;
  bool FRoundDue = false;  // guarded by FShutdownLock
  std::map<std::uint32_t, TNotice> FNotices;  // guarded by FKeysLock
  TLockHolderWatch FHolders;  // the supervisor's own
  // One start at a time: the monitor, the supervisor and logons all start.
  std::mutex FStartLock;
  TTamperGuard FTamper;
  std::thread FSupervisor;
};

}  // namespace kestrum
