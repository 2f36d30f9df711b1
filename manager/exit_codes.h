#pragma once
// The tool's exit codes, each failure its own (the unattended setup's are
// TUnattendedResult, 10 to 13).
namespace kestrum {

inline constexpr int kExitDone = 0;
inline constexpr int kExitNotAdministrator = 1;
inline constexpr int kExitNoDisplay = 2;
inline constexpr int kExitServiceMissing = 3;
inline constexpr int kExitEntryFailed = 4;
inline constexpr int kExitServiceNotStopped = 14;

}  // namespace kestrum
