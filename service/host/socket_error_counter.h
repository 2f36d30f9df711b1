#pragma once
// The watchdog of the service's network stack: connection resets counted
// between successful exchanges with the lab server. Too many in a row ask for a
// restart of the service; each restart caused so lets the next start tolerate
// two more, until one exchange succeeds.
#include <mutex>
#include <optional>

namespace kestrum {

class T10054SocketError {
 public:
  static T10054SocketError& Instance();
  static void ReleaseInstance();

  static constexpr const char* kValueName = "Socket10054";
  static constexpr int kDefaultMaximum = 2;
  // Above this the stored threshold no longer grows.
  static constexpr int kGrowthLimit = 20;

  // Reads the threshold the last restart left ("Socket10054"; 2 when missing,
  // unreadable or below 1) and clears the counter.
  void Start();
  // A socket error of a failed exchange (its errno): only a connection reset
  // counts. From the threshold on, every reset asks for a restart (logged at
  // the Throwing level); the stored threshold grows by two when it is below 20.
  // A failed write of the key store raises, after the request was made.
  void HandleException(int ASystemError);
  // A successful exchange: counter 0, threshold 2, also in the key store.
  void Reset();

  int Counter() const;
  int MaxValue() const;

  T10054SocketError(const T10054SocketError&) = delete;
  T10054SocketError& operator=(const T10054SocketError&) = delete;

 private:
  T10054SocketError() = default;

  mutable std::mutex FLock;
  int _counter = 0;
  int _maxValue = kDefaultMaximum;
  // What the key store holds, as far as this object knows: a successful
  // exchange every few seconds must not rewrite the store each time.
  std::optional<int> FStored;
};

}  // namespace kestrum
