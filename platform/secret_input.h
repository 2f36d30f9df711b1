#pragma once
// Secrets a parent process hands to its child through an inherited pipe, so that
// they never appear on a command line or in an environment (both readable by
// other users of the machine).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/types.h"

namespace kestrum::platform {

// Reads exactly ASize bytes from the inherited descriptor and closes it. Nothing
// (and the reason in AError) when the descriptor is not open, is not a pipe, ends
// before ASize bytes, or gives nothing within ATimeout.
std::optional<TBytes> ReadSecretFromDescriptor(int ADescriptor, std::size_t ASize, std::string& AError,
                                               std::chrono::milliseconds ATimeout = std::chrono::seconds(5));

}  // namespace kestrum::platform
