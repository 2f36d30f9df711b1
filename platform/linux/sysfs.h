#pragma once
// Small readers for the one-value files of /sys, /proc and /etc.
#include <optional>
#include <string>

namespace kestrum::platform {

// The file's text without trailing white space; nullopt when it cannot be read,
// with the system's text for the reason in *error. Reads at most 64 KiB: these
// files hold one value.
std::optional<std::string> ReadValueFile(const std::string& path, std::string* error = nullptr);

// The whole file as it is (lists, tables, NUL-separated texts); nullopt when it
// cannot be opened.
std::optional<std::string> ReadWholeFile(const std::string& path);

// ASCII upper case.
std::string UpperAscii(std::string text);

}  // namespace kestrum::platform
