/*
 * A logger handler that writes each message as one line on standard error, flushed at once, and is
 * active from construction.
 */
#include "manager/console_log.h"

#include <cstdio>

namespace kestrum {

TConsoleLoggerHandler::TConsoleLoggerHandler(int ALevel) : TLoggerHandler(ALevel) { SetActive(true); }

TConsoleLoggerHandler::~TConsoleLoggerHandler() { TLogger::UnregisterHandler(this); }

void TConsoleLoggerHandler::Notify(const std::string& AMessage) {
  std::fprintf(stderr, "%s\n", AMessage.c_str());
  std::fflush(stderr);
}

}  // namespace kestrum
