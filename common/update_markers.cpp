/*
 * Builds and reads the update markers' two-line text and derives marker names from installer
 * names. A marker lacking its second line yields an empty installer name rather than an error.
 */
#include "common/update_markers.h"

#include "platform/files.h"

namespace kestrum {

namespace {

constexpr std::size_t kMaxMarkerSize = 4096;

// Skips AIndex line breaks, giving empty text if the text runs out first; a trailing '\r' is
// dropped so CRLF markers parse alike.
std::string_view Line(std::string_view AText, std::size_t AIndex) {
  for (std::size_t i = 0; i < AIndex; ++i) {
    const std::size_t end = AText.find('\n');
    if (end == std::string_view::npos) return {};
    AText.remove_prefix(end + 1);
  }
  std::string_view line = AText.substr(0, AText.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

TInstallerKind InstallerKindOf(std::string_view AFileName) {
  const auto endsWith = [AFileName](std::string_view AExtension) {
    // The strict size test keeps a bare ".deb" or ".sh" from counting as an installer.
    return AFileName.size() > AExtension.size() && AFileName.ends_with(AExtension);
  };
  if (endsWith(".deb")) return TInstallerKind::DebianPackage;
  if (endsWith(".sh")) return TInstallerKind::Script;
  return TInstallerKind::None;
}

std::string WithExtension(std::string_view APath, std::string_view AExtension) {
  const std::size_t slash = APath.rfind('/');
  const std::size_t dot = APath.rfind('.');
  // A dot right after the last slash, or only in a directory name, is no extension: "dir/.hidden"
  // gains one, "a.d/x" gives "a.d/x.ok", "dir/N.deb" gives "dir/N.ok".
  const bool hasExtension = dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1);
  return std::string(hasExtension ? APath.substr(0, dot) : APath) + std::string(AExtension);
}

std::string UpdateMarkerText(std::string_view AId, std::string_view AInstallerFile) {
  return std::string(AId) + "\n" + std::string(AInstallerFile);
}

TUpdateMarker ParseUpdateMarker(std::string_view AText) {
  return TUpdateMarker{std::string(Line(AText, 0)), std::string(Line(AText, 1))};
}

std::optional<TUpdateMarker> ReadUpdateMarker(const std::string& APath, std::string& AError) {
  const std::optional<std::string> text = platform::ReadRegularFile(APath, kMaxMarkerSize, AError);
  if (!text) return std::nullopt;
  return ParseUpdateMarker(*text);
}

}  // namespace kestrum
