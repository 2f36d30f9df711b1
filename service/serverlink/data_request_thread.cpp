/*
 * Keeps "more.data" current from the lab server. Start launches a jthread that runs Execute.
 * Execute calls RequestOnce, then waits a jittered interval: the refresh interval after a success,
 * kRetryInterval after a failure. Stop requests a stop and joins, and the destructor calls Stop.
 * The same stop token cancels the HTTP request and ends the wait. The file is replaced only after
 * a fresh TCachedAccounts has loaded the answer.
 */
#include "service/serverlink/data_request_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/communication.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/server_uri.h"
#include "common/settings.h"
#include "common/settings_file.h"
#include "common/utils.h"
#include "platform/files.h"
#include "service/serverlink/cached_accounts.h"

namespace kestrum {

namespace {

// The registry value is clamped to these bounds: 500 becomes 1000, and 90,000,000 becomes
// 86,400,000.
constexpr int kMinRefreshInterval = 1000;
constexpr int kMaxRefreshInterval = 24 * 60 * 60 * 1000;

}  // namespace

bool TDataRequestThread::IsStartThreadInService(bool ACustomAuthentificationEnabled) {
  // Compared as text; a missing value reads as "", so the thread runs only under custom logon
  // unless the value is exactly "1".
  return ACustomAuthentificationEnabled || TUtils::ReadRegistryKeyOr("AlwaysRunDataRequestThread", "") == "1";
}

int TDataRequestThread::RefreshInterval() {
  try {
    return std::clamp(TUtils::ReadIntegerRegistryKey("CPRefreshInterval"), kMinRefreshInterval, kMaxRefreshInterval);
  } catch (const std::exception&) {
    // Reached when reading "CPRefreshInterval" raises.
    return kDefaultRefreshInterval;
  }
}

TDataRequestThread::TDataRequestThread(const TSettings& ASettings) : FSettings(ASettings) {}

TDataRequestThread::~TDataRequestThread() { Stop(); }

void TDataRequestThread::Start() {
  // A second Start keeps the running thread. After Stop the thread is no longer joinable, so Start
  // can launch a new one.
  if (FThread.joinable()) return;
  FThread = std::jthread([this](std::stop_token AStop) { Execute(AStop); });
}

void TDataRequestThread::Stop() {
  if (!FThread.joinable()) return;
  // The stop request ends the wait_for in Execute and triggers the request's Cancelled callback;
  // join then waits for Execute to return.
  FThread.request_stop();
  FThread.join();
}

bool TDataRequestThread::RequestOnce(std::stop_token AStop) {
  try {
    const std::string base = ServletUrl(FSettings.ServerURI(), "dataxchange");
    THttpRequest request;
    request.Method = "GET";
    request.Url = base + "?" + TCommunicationModule::StationQuery();
    request.ConnectTimeoutMs = kConnectTimeoutMs;
    request.ReadTimeoutMs = kReadTimeoutMs;
    request.MaxAnswerSize = TSettingsFile::kMaxSize;
    request.Cancelled = [AStop] { return AStop.stop_requested(); };
    TLogger::Fine("url=" + RedactUriPassword(request.Url));
    const THttpResponse response = SendHttpRequest(request);
    // A body under two bytes is a status, not a document; an empty body is logged as -1.
    if (response.Body.size() < 2) {
      TLogger::Info(fmt::format("Server short response {}", response.Body.empty() ? -1 : response.Body.front()));
      return false;
    }
    // Only a document the station can use replaces the one it has.
    TCachedAccounts received;
    // Raises on any decryption or parse failure, which skips the replace below. The loaded
    // accounts themselves are discarded; only the check matters.
    received.LoadFromBytes(response.Body);
    platform::ReplaceFileAtomically(TCachedAccounts::FilePath(), response.Body, "mda");
    return true;
  } catch (const std::exception& e) {
    TLogger::Warning(e.what());
  }
  return false;
}

void TDataRequestThread::Execute(std::stop_token AStop) {
  // Read once per thread start, so a changed "CPRefreshInterval" takes effect only at the next
  // Start.
  const int refreshInterval = RefreshInterval();
  std::mutex waitLock;
  std::condition_variable_any wake;
  while (!AStop.stop_requested()) {
    TLogger::Fine("Data request thread working");
    const bool succeeded = RequestOnce(AStop);
    // A stop that arrived during the request skips the wait entirely.
    if (AStop.stop_requested()) break;
    const int wait = JitterInterval(succeeded ? refreshInterval : kRetryInterval);
    TLogger::Fine(fmt::format("Get additional info thread will sleep {}", wait));
    std::unique_lock lock(waitLock);
    // The predicate is always false and nothing notifies this local variable, so the wait ends
    // only at the timeout or on a stop request.
    wake.wait_for(lock, AStop, std::chrono::milliseconds(wait), [] { return false; });
  }
}

}  // namespace kestrum
