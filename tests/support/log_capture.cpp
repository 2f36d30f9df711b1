/*
 * Keeps the logger's messages as lines for tests, with everything up to the first "] " cut off, in
 * a list guarded by a mutex so that logging threads can add lines while a test reads them. Each
 * query first copies the list through Lines() and then searches the copy without holding the lock.
 */
#include "tests/support/log_capture.h"

#include <algorithm>

namespace kestrum::testing {

TLogCapture::TLogCapture(int ALevel) : TLoggerHandler(ALevel) { SetActive(true); }

TLogCapture::~TLogCapture() { TLogger::UnregisterHandler(this); }

void TLogCapture::Notify(const std::string& AMessage) {
  std::lock_guard lock(FLock);
  // A message such as "[t] Started" is stored as "Started"; a message without "] " is kept whole.
  const auto stamp = AMessage.find("] ");
  FLines.push_back(stamp == std::string::npos ? AMessage : AMessage.substr(stamp + 2));
}

std::vector<std::string> TLogCapture::Lines() const {
  std::lock_guard lock(FLock);
  return FLines;
}

void TLogCapture::Clear() {
  std::lock_guard lock(FLock);
  FLines.clear();
}

// Counts only exact, whole-line matches.
int TLogCapture::Count(std::string_view ALine) const {
  const auto lines = Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), ALine));
}

bool TLogCapture::AnyStartsWith(std::string_view APrefix) const {
  const auto lines = Lines();
  // rfind with start 0 can match only at position 0, so this is a prefix test; an empty prefix
  // matches any line.
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(APrefix, 0) == 0; });
}

bool TLogCapture::AnyContains(std::string_view APart) const {
  const auto lines = Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(APart) != std::string::npos; });
}

}  // namespace kestrum::testing
