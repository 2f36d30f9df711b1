#pragma once
// Problems that the platform layer notices on its own (a damaged key-store line,
// an unreadable sim file) and cannot hand back to a caller. The programs route
// them into their log once logging is up; before that they go to stderr.
#include <functional>
#include <string_view>

namespace kestrum::platform {

using DiagnosticSink = std::function<void(std::string_view)>;

void SetDiagnosticSink(DiagnosticSink sink);
void ReportProblem(std::string_view text);

}  // namespace kestrum::platform
