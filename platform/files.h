#pragma once
// Files that hold secrets are replaced whole: a private temporary file in the
// target's folder, flushed to disk, then renamed over the target.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kestrum::platform {

// Creates the folder when missing. The temporary file is named `prefix` plus a
// unique suffix and has mode 0600. Raises PlatformError; the old file is then
// untouched and no temporary file is left. A failed rename raises with a text
// that starts with "rename error ".
void ReplaceFileAtomically(const std::string& path, std::string_view content, std::string_view prefix);
inline void ReplaceFileAtomically(const std::string& path, const TBytes& content, std::string_view prefix) {
  ReplaceFileAtomically(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), prefix);
}

// Writes all of the text to a descriptor, going on after interruptions and
// partial writes; false with errno set on failure.
bool WriteFully(int fd, std::string_view text);

// The content of a regular file, opened without following a symbolic link at
// its last step (a file another account owns may point anywhere). nullopt with
// AError set for a missing file, a link, a file that is not regular, or one
// larger than AMaxSize bytes.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t AMaxSize, std::string& AError);
// The blocks of the file system that holds the path: all of them, and the free
// ones including those kept for root.
struct TDiskBlocks {
  unsigned long long Total = 0;
  unsigned long long Free = 0;
};
// Nothing when the path's file system cannot be asked.
std::optional<TDiskBlocks> DiskBlocks(const std::string& path);

}  // namespace kestrum::platform
