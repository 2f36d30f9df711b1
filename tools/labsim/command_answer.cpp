/*
 * Turns a station's XML answer into readable text for the lab simulator. Elements named in
 * kPayloadElements that hold Base64 are decoded: payloads that are valid UTF-8 text are printed
 * after the XML, and PNG, GIF, zip or other binary payloads are replaced by a one-line summary and
 * returned as attachments. PayloadExtension and DescribePayload recognise a type by its leading
 * bytes and read image sizes from fixed header offsets and zip entry names from the central
 * directory. SaveAttachments then writes those attachments to a folder under names built from the
 * station, the element and the local time. ReadCommandHeader separately reads a command's name and
 * id.
 */
#include "tools/labsim/command_answer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <stdexcept>

#include "common/crypto.h"
#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum::labsim {

namespace {

// The answer elements that carry Base64 payloads.
constexpr std::string_view kPayloadElements[] = {"screen_shot", "raw_data"};
// Entry names listed in a zip's description; the rest are counted.
constexpr std::size_t kListedEntries = 12;

// Compares the signature's characters with the data as unsigned bytes; data shorter than the
// signature never matches.
bool StartsWith(const TBytes& data, std::string_view signature) {
  return data.size() >= signature.size() &&
         std::equal(signature.begin(), signature.end(), data.begin(),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

std::uint32_t BigEndian32(const TBytes& data, std::size_t at) {
  return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
         data[at + 3];
}

// Reads the given number of bytes starting at at, least significant first: bytes 34 12 with bytes
// = 2 give 0x1234.
std::uint32_t LittleEndian(const TBytes& data, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | data[at + static_cast<std::size_t>(i)];
  return value;
}

// 24 bytes reach the PNG width and height read at 16 and 20; the 10 bytes of a GIF reach those
// read at 6 and 8.
bool IsPng(const TBytes& data) { return StartsWith(data, "\x89PNG\r\n\x1a\n") && data.size() >= 24; }
bool IsGif(const TBytes& data) { return (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a")) && data.size() >= 10; }
bool IsZip(const TBytes& data) { return StartsWith(data, "PK\x03\x04") || StartsWith(data, "PK\x05\x06"); }

// The entry names of the central directory; nullopt when it cannot be found or read.
std::optional<std::vector<std::string>> ZipEntries(const TBytes& data) {
  // The size of the end record without its trailing comment.
  constexpr std::size_t kEndRecord = 22;
  if (data.size() < kEndRecord) return std::nullopt;
  // The end record sits at the end, followed by a comment of at most 65535 bytes.
  const std::size_t lowest = data.size() > kEndRecord + 0xFFFF ? data.size() - kEndRecord - 0xFFFF : 0;
  // Scans backwards from the last offset where a whole end record fits; with exactly 22 bytes of
  // data that is offset 0 alone.
  for (std::size_t at = data.size() - kEndRecord + 1; at-- > lowest;) {
    if (LittleEndian(data, at, 4) != 0x06054b50) continue;
    // The end record holds the entry count at offset 10 and the directory start at 16; each
    // directory entry has 46 fixed bytes, with its name, extra and comment lengths at 28, 30 and
    // 32.
    const std::size_t count = LittleEndian(data, at + 10, 2);
    std::size_t entry = LittleEndian(data, at + 16, 4);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      // Each entry must begin with the directory-entry signature and lie before the end record,
      // otherwise the whole directory counts as unreadable.
      if (entry + 46 > at || LittleEndian(data, entry, 4) != 0x02014b50) return std::nullopt;
      const std::size_t nameLength = LittleEndian(data, entry + 28, 2);
      const std::size_t extra = LittleEndian(data, entry + 30, 2);
      const std::size_t comment = LittleEndian(data, entry + 32, 2);
      if (entry + 46 + nameLength > at) return std::nullopt;
      names.emplace_back(reinterpret_cast<const char*>(data.data()) + entry + 46, nameLength);
      // Steps over the fixed part and the three variable fields to reach the next entry.
      entry += 46 + nameLength + extra + comment;
    }
    return names;
  }
  return std::nullopt;
}

// Accepts only the standard alphabet with a length that is a multiple of four; '=' passes only in
// the last two places, and whitespace or line breaks make it false.
bool IsBase64Text(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '+' || c == '/') continue;
    if (c == '=' && i + 2 >= text.size()) continue;
    return false;
  }
  return true;
}

// Keeps letters, digits, '-', '_' and '.' and turns everything else into '_'; a result that is
// empty or starts with '.' gets "station" in front, so "" gives "station" and ".x" gives
// "station.x".
std::string FileSafe(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    out += keep ? c : '_';
  }
  return out.empty() || out.front() == '.' ? "station" + out : out;
}

}  // namespace

// The types are tried in this order; "bin" covers anything unrecognised, including PNG or GIF data
// too short for its header.
std::string PayloadExtension(const TBytes& data) {
  if (IsPng(data)) return "png";
  if (IsGif(data)) return "gif";
  if (IsZip(data)) return "zip";
  return "bin";
}

std::string DescribePayload(const TBytes& data) {
  const std::string size = fmt::format("{} bytes", data.size());
  // PNG width and height sit big-endian at 16 and 20, GIF's little-endian at 6 and 8.
  if (IsPng(data)) return fmt::format("PNG {}x{}, {}", BigEndian32(data, 16), BigEndian32(data, 20), size);
  if (IsGif(data)) return fmt::format("GIF {}x{}, {}", LittleEndian(data, 6, 2), LittleEndian(data, 8, 2), size);
  if (IsZip(data)) {
    const auto names = ZipEntries(data);
    if (!names) return "zip (unreadable directory), " + size;
    std::string listed;
    // At most kListedEntries names are listed: with 14 entries the list ends with ", and 2 more".
    for (std::size_t i = 0; i < names->size() && i < kListedEntries; ++i) listed += (i ? ", " : "") + (*names)[i];
    if (names->size() > kListedEntries) listed += fmt::format(", and {} more", names->size() - kListedEntries);
    // A zip with no entries, such as a bare 22-byte end record, reads "zip, 0 entries, 22 bytes"
    // with no list.
    return fmt::format("zip, {} entries{}, {}", names->size(), names->empty() ? "" : " (" + listed + ")", size);
  }
  return size;
}

// An empty or non-XML answer comes back as one line of text with no attachments.
TReadableAnswer ReadableAnswer(std::string_view answer) {
  TReadableAnswer readable;
  if (answer.empty()) {
    readable.Text = "(empty answer)\n";
    return readable;
  }
  pugi::xml_document doc;
  if (!LoadOutsideXml(doc, answer)) {
    readable.Text = fmt::format("(not XML) {}\n", answer);
    return readable;
  }
  std::string decodedTexts;
  WalkXml(doc.document_element(), [&](pugi::xml_node node, std::size_t) {
    if (node.type() != pugi::node_element) return true;
    const std::string_view name = node.name();
    // Only elements named in kPayloadElements are changed; all other nodes are passed over
    // unchanged.
    if (std::find(std::begin(kPayloadElements), std::end(kPayloadElements), name) == std::end(kPayloadElements)) {
      return true;
    }
    const std::string text = node.text().get();
    // Text that is not Base64, or that fails to decode, leaves the element unchanged.
    if (!IsBase64Text(text)) return false;
    TBytes data;
    try {
      data = TBase64::DecodeBase64(text);
    } catch (const EBase64Error&) {
      return false;
    }
    const std::string extension = PayloadExtension(data);
    std::string summary;
    // Unrecognised data that is valid UTF-8 is printed after the XML under a heading with the
    // element name, and no attachment is made for it.
    if (extension == "bin" && IsValidUtf8(BytesToString(data))) {
      summary = fmt::format("[Base64 of {} bytes of text, shown below]", data.size());
      decodedTexts += fmt::format("--- {} ---\n{}\n", name, BytesToString(data));
    } else {
      summary = fmt::format("[Base64: {}]", DescribePayload(data));
      readable.Attachments.push_back({std::string(name), extension, std::move(data)});
    }
    // The summary replaces the Base64, so the saved XML stays short.
    node.text().set(summary.c_str());
    return false;
  });
  std::ostringstream out;
  // The XML is saved indented and without a declaration, and the decoded texts follow it.
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_declaration);
  readable.Text = out.str() + decodedTexts;
  return readable;
}

// With no attachments nothing is written and no folder is made.
std::vector<std::filesystem::path> SaveAttachments(const std::filesystem::path& folder, std::string_view station,
                                                   const std::vector<TAttachment>& attachments) {
  namespace fs = std::filesystem;
  std::vector<fs::path> written;
  if (attachments.empty()) return written;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::runtime_error("cannot make the folder " + folder.string() + ": " + error.message());
  const std::string stamp =
      fmt::format("{:%Y%m%d-%H%M%S}", fmt::localtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  for (const auto& attachment : attachments) {
    // The station and element names are made file-safe before they are joined.
    const std::string stem = FileSafe(station) + "-" + FileSafe(attachment.Element) + "-" + stamp;
    fs::path path = folder / (stem + "." + attachment.Extension);
    // Adds -2, -3 and so on until the name is free, so a second screen_shot from the same answer
    // does not overwrite the first.
    for (int n = 2; fs::exists(path, error); ++n) path = folder / fmt::format("{}-{}.{}", stem, n, attachment.Extension);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(attachment.Data.data()), static_cast<std::streamsize>(attachment.Data.size()));
    // A file that failed to open or to write shows up here as a failed flush.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
    written.push_back(path);
  }
  return written;
}

// problem, when not null, receives the reason no header was read.
std::optional<TCommandHeader> ReadCommandHeader(std::string_view xml, std::string* problem) {
  pugi::xml_document doc;
  const auto loaded = LoadOutsideXml(doc, xml);
  if (!loaded || !doc.document_element()) {
    if (problem) *problem = loaded ? "no root element" : "not XML: " + loaded.Description;
    return std::nullopt;
  }
  const auto root = doc.document_element();
  TCommandHeader header;
  // Name is the text of a child element called name, not an attribute.
  header.Name = root.child_value("name");
  // HasId tells an absent id attribute from an empty one, since both leave Id empty.
  header.HasId = !root.attribute("id").empty();
  header.Id = root.attribute("id").value();
  return header;
}

}  // namespace kestrum::labsim
