#pragma once
// The tool's log on standard error: the command-line and unattended runs are
// read by scripts and administrators there (the lines carry no secrets).
#include "common/logger.h"

namespace kestrum {

class TConsoleLoggerHandler : public TLoggerHandler {
 public:
  explicit TConsoleLoggerHandler(int ALevel);
  ~TConsoleLoggerHandler() override;
  void Notify(const std::string& AMessage) override;
};

}  // namespace kestrum
