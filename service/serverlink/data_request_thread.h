#pragma once
// Keeps the cached accounts ("more.data") fresh: asks the lab server's
// "dataxchange" servlet at the refresh interval and replaces the file with an
// answer that decrypts and parses, never with anything else.
#include <chrono>
#include <stop_token>
#include <thread>

namespace kestrum {

class TSettings;

class TDataRequestThread {
 public:
  // The wait after a round that failed; jittered like the refresh interval.
  static constexpr int kRetryInterval = 30000;
  // The refresh interval when "CPRefreshInterval" is missing or unreadable.
  static constexpr int kDefaultRefreshInterval = 300000;
  // The bounds of one request.
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kReadTimeoutMs = 30000;

  // Whether the service runs the thread: custom logon is in force, or the
  // product-key value "AlwaysRunDataRequestThread" is "1".
  static bool IsStartThreadInService(bool ACustomAuthentificationEnabled);
  // The UI module never runs it.
  static constexpr bool IsStartThreadInUIModule() { return false; }
  // "CPRefreshInterval" in milliseconds (at least one second, at most a day), or
  // the default.
  static int RefreshInterval();

  // The settings give the server address; they must outlive the thread.
  explicit TDataRequestThread(const TSettings& ASettings);
  // Stops the thread.
  ~TDataRequestThread();
  TDataRequestThread(const TDataRequestThread&) = delete;
  TDataRequestThread& operator=(const TDataRequestThread&) = delete;

  // Starts the loop; nothing when it runs already.
  void Start();
  // Ends the wait and a request in flight at once, and joins the thread.
  void Stop();
  bool Running() const { return FThread.joinable(); }

  // One request: true when "more.data" was replaced with the answer. Never raises.
  bool RequestOnce(std::stop_token AStop = {});

 private:
  void Execute(std::stop_token AStop);

  const TSettings& FSettings;
  std::jthread FThread;
};

}  // namespace kestrum
