/*
 * Holds one process-wide sink for problem reports behind a mutex; ReportProblem copies the sink
 * under the lock and calls the copy outside it, so a sink may itself call SetDiagnosticSink or
 * ReportProblem without deadlock.
 */
#include "platform/diagnostics.h"

#include <iostream>
#include <mutex>

namespace kestrum::platform {

namespace {
std::mutex gSinkLock;
DiagnosticSink gSink;
}  // namespace

void SetDiagnosticSink(DiagnosticSink sink) {
  std::lock_guard lock(gSinkLock);
  gSink = std::move(sink);
}

void ReportProblem(std::string_view text) {
  DiagnosticSink sink;
  {
    std::lock_guard lock(gSinkLock);
    sink = gSink;
  }
  if (sink) {
    sink(text);
  } else {
    std::cerr << text << '\n';
  }
}

}  // namespace kestrum::platform
