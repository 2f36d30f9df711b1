#pragma once
// Collects the logger's lines (without their time stamps) for a test to look at.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace kestrum::testing {

class TLogCapture : public TLoggerHandler {
 public:
  explicit TLogCapture(int ALevel = logFinest);
  ~TLogCapture() override;

  void Notify(const std::string& AMessage) override;
  std::vector<std::string> Lines() const;
  void Clear();
  int Count(std::string_view ALine) const;
  bool Has(std::string_view ALine) const { return Count(ALine) > 0; }
  bool AnyStartsWith(std::string_view APrefix) const;
  bool AnyContains(std::string_view APart) const;

 private:
  mutable std::mutex FLock;
  std::vector<std::string> FLines;
};

}  // namespace kestrum::testing
