#pragma once
// The update folder's files, shared by the service (which downloads an
// installer and starts it) and the install wrapper (which runs it): for an
// installer "N.deb" or "N.sh", the marker "N.start" written before the start
// and "N.ok" written after a successful installation. Both markers hold the
// update id on their first line and the installer's file name on the second,
// so that the outcome found at the next start names the installer to delete.
#include <optional>
#include <string>
#include <string_view>

namespace kestrum {

inline constexpr std::string_view kStartMarker = ".start";
inline constexpr std::string_view kOkMarker = ".ok";
// The installer kind the name of a marker stands for when no marker names one.
inline constexpr std::string_view kDefaultInstallerExtension = ".deb";

enum class TInstallerKind { None, DebianPackage, Script };

// ".deb": a Debian package (dpkg -i); ".sh": a script (/bin/sh); anything else is
// no installer the station runs.
TInstallerKind InstallerKindOf(std::string_view AFileName);

// The path with its extension (from the last "." of the last component) changed.
std::string WithExtension(std::string_view APath, std::string_view AExtension);

struct TUpdateMarker {
  std::string Id;
  std::string InstallerFile;  // empty when the marker names none
};

// "<id>\n<installer file>", no line break at the end.
std::string UpdateMarkerText(std::string_view AId, std::string_view AInstallerFile);
// A marker's text: the first line the id, the second the installer's file name.
TUpdateMarker ParseUpdateMarker(std::string_view AText);
// Reads a marker (a regular file, never through a link); nullopt with AError set
// when it cannot be read.
std::optional<TUpdateMarker> ReadUpdateMarker(const std::string& APath, std::string& AError);

}  // namespace kestrum
