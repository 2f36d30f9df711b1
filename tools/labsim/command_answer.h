#pragma once
// What an administrator reads of a station's answer to a command: the XML
// indented, with the Base64 payloads ("screen_shot", "raw_data") summarised in
// place, text payloads decoded below it, and pictures and archives kept as
// attachments to be saved as files.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kestrum::labsim {

struct TAttachment {
  std::string Element;    // "screen_shot", "raw_data"
  std::string Extension;  // "png", "gif", "zip" or "bin"
  TBytes Data;
};

struct TReadableAnswer {
  std::string Text;  // ends with a line break unless empty
  std::vector<TAttachment> Attachments;
};

// An empty answer reads "(empty answer)"; a text that is not XML is shown as it stands.
TReadableAnswer ReadableAnswer(std::string_view answer);

// One line for the payload's bytes: "PNG 640x480, 48213 bytes",
// "zip, 2 entries (ks.log, stationdesk.log), 5120 bytes", "812 bytes".
std::string DescribePayload(const TBytes& data);
// The file name extension that the bytes' signature calls for.
std::string PayloadExtension(const TBytes& data);

// Writes every attachment into the folder (made when missing) as
// "<station>-<element>-<yyyymmdd-hhmmss>.<ext>", never over an existing file;
// answers the paths written. Raises std::runtime_error when a file cannot be written.
std::vector<std::filesystem::path> SaveAttachments(const std::filesystem::path& folder, std::string_view station,
                                                   const std::vector<TAttachment>& attachments);

// The root's "name" child and "id" attribute of a command; nullopt with the
// reason in `problem` when the text is not an XML document.
struct TCommandHeader {
  std::string Name;
  std::string Id;
  bool HasId = false;
};
std::optional<TCommandHeader> ReadCommandHeader(std::string_view xml, std::string* problem = nullptr);

}  // namespace kestrum::labsim
