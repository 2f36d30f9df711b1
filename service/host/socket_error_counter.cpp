/*
 * Counts connection resets in one process-wide object that is created on first use. Start loads
 * the threshold from the key store, HandleException counts resets and requests restarts, and Reset
 * returns to the defaults. FLock guards every field, and gInstanceLock guards only the pointer.
 */
#include "service/host/socket_error_counter.h"

#include <cerrno>
#include <exception>
#include <memory>
#include <string>

#include "common/logger.h"
#include "common/utils.h"

namespace kestrum {

namespace {
std::mutex gInstanceLock;
std::unique_ptr<T10054SocketError> gInstance;
}  // namespace

T10054SocketError& T10054SocketError::Instance() {
  std::lock_guard lock(gInstanceLock);
  // After ReleaseInstance the next call builds a fresh object with default values, so Start has to
  // run again.
  if (!gInstance) gInstance.reset(new T10054SocketError());
  return *gInstance;
}

void T10054SocketError::ReleaseInstance() {
  std::lock_guard lock(gInstanceLock);
  gInstance.reset();
}

void T10054SocketError::Start() {
  int maximum = kDefaultMaximum;
  std::optional<int> stored;
  try {
    stored = TUtils::ReadIntegerRegistryKey(kValueName);
    // A stored 0 keeps the threshold at 2 but is still recorded in FStored, so the next Reset
    // rewrites the key to 2.
    if (*stored >= 1) maximum = *stored;
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(FLock);
    _maxValue = maximum;
    _counter = 0;
    // FStored stays empty when the read raised, which makes the next Reset write the key.
    FStored = stored;
  }
  TLogger::Finest("Socket error handler has been created. Maximum of errors is: " + std::to_string(maximum));
}

void T10054SocketError::HandleException(int ASystemError) {
  if (ASystemError != ECONNRESET) return;
  std::exception_ptr writeError;
  {
    std::lock_guard lock(FLock);
    ++_counter;
    // The counter is not cleared here. Growth example: a threshold of 2 writes 4, 19 writes 21,
    // and 20 writes nothing.
    if (_counter < _maxValue) return;
    if (_maxValue < kGrowthLimit) {
      const int next = _maxValue + 2;
      try {
        TUtils::WriteIntegerRegistryKey(kValueName, next);
        FStored = next;
      } catch (...) {
        // After a failed write the stored value is unknown, so it is emptied and the next Reset
        // will write again.
        FStored.reset();
        writeError = std::current_exception();
      }
    }
  }
  // This is logged outside FLock, so the logger's handlers never run while the counter is locked.
  TLogger::Throwing("Number of socket error is exceeded. It is time to restart.");
  if (writeError) std::rethrow_exception(writeError);
}

void T10054SocketError::Reset() {
  std::lock_guard lock(FLock);
  _counter = 0;
  _maxValue = kDefaultMaximum;
  if (FStored == kDefaultMaximum) return;
  // FStored is emptied before the write, so if the write raises it stays unknown and the next
  // Reset retries. The exception reaches the caller after the counter and threshold were already
  // reset.
  FStored.reset();
  TUtils::WriteIntegerRegistryKey(kValueName, kDefaultMaximum);
  FStored = kDefaultMaximum;
}

int T10054SocketError::Counter() const {
  std::lock_guard lock(FLock);
  return _counter;
}

int T10054SocketError::MaxValue() const {
  std::lock_guard lock(FLock);
  return _maxValue;
}

}  // namespace kestrum
