// TSettings and its file "guard.ini" and registry mirror.
#include <cstring>
#include <sstream>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/settings_file.h"
#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

// Registry value names of the mirror that BackupToRegistry writes and RestoreFromRegistry reads.
constexpr const char* kServerUrlValue = "ServerURL";
constexpr const char* kServerPasswordValue = "ServerPassword";

// A view over the bytes without a copy; it is valid only while bytes lives.
std::string_view AsText(const TBytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string TSettings::DefaultFileName() { return GetDataFolder() + std::string(kFileName); }

// When the file cannot be loaded, the defaults are applied first and the registry mirror after
// them, so a lost file still comes back with the server address and password hash.
void TSettings::Init() {
  std::lock_guard lock(_cs);
  if (!LoadFromDisk()) {
    SetDefaults();
    RestoreFromRegistry();
  }
}

// Any std::exception counts as a failed load, including decryption and parse errors, and ends as a
// warning and false.
bool TSettings::LoadFromDisk() {
  try {
    LoadFile(DefaultFileName());
    return true;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Can not load settings from the disk - ") + e.what());
    return false;
  }
}

bool TSettings::LoadFromFile(const std::string& AFileName) {
  try {
    LoadFile(AFileName);
    return true;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Can not load settings from the disk") + e.what());
    return false;
  }
}

// Read throws for a missing, unreadable or oversized file, and LoadBytes throws for content that
// cannot be decrypted or applied.
void TSettings::LoadFile(const std::string& AFileName) { LoadBytes(TSettingsFile::Read(AFileName)); }

void TSettings::LoadBytes(const TBytes& ACipher) {
  std::lock_guard lock(_cs);
  // The key comes from TSettingsFile::Password, the same source that SaveSettings encrypts with.
  const TBytes plain = TCrypto::Decrypt(ACipher, ToBytes(TSettingsFile::Password()));
  // Strict: text that is not UTF-8 was not written by us (or was damaged), and
  // would otherwise come back as mangled names and messages.
  if (!IsValidUtf8(AsText(plain))) throw ESettingsError("The settings file is not valid UTF-8");
  pugi::xml_document doc;
  const TXmlLoadResult parsed = LoadOutsideXml(doc, AsText(plain), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!parsed) throw ESettingsError("Invalid settings document: " + parsed.Description);
  const pugi::xml_node root = doc.document_element();
  // The root must be named settings, the name SaveSettings gives it.
  if (!root || std::strcmp(root.name(), "settings") != 0) {
    throw ESettingsError("Invalid settings document: the root element is not \"settings\"");
  }
  // Applied as main settings, so a file without a chtl child clears the button settings.
  FillSettings(root, false);
}

void TSettings::FillAndSave(const pugi::xml_node& ANode) { FillAndSave(ANode, pugi::xml_node()); }

// ANode1 is applied as main settings and ANode2 as additional, so an ANode2 without chtl keeps the
// button settings from ANode1. A conversion error leaves before the save, and a failed save is
// only logged.
void TSettings::FillAndSave(const pugi::xml_node& ANode1, const pugi::xml_node& ANode2) {
  std::lock_guard lock(_cs);
  if (ANode1) FillSettings(ANode1, false);
  if (ANode2) FillSettings(ANode2, true);
  if (!SaveSettings()) TLogger::Warning("Error saving settings");
}

bool TSettings::SaveSettings() { return SaveSettings(DefaultFileName()); }

bool TSettings::SaveSettings(const std::string& AFileName) {
  std::lock_guard lock(_cs);
  try {
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    // true: the file keeps the password hash, unlike the documents for UI modules.
    SaveSettings(doc.append_child("settings"), true);
    std::ostringstream out;
    // The file is indented by two spaces and starts with the declaration added above.
    doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
    const std::string text = out.str();
    // A file that could not be loaded again would cost every setting at the next start.
    if (!IsValidUtf8(text)) throw ESettingsError("The settings hold text that is not valid UTF-8");
    const TBytes cipher = TCrypto::Encrypt(ToBytes(text), ToBytes(TSettingsFile::Password()));
    TLogger::Finer("Try to save settings!");
    TSettingsFile::Replace(AFileName, cipher);
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Error saving settings ") + e.what());
    return false;
  }
  // The mirror is written only after the file was replaced; a failed save leaves the mirror as it
  // was.
  BackupToRegistry();
  return true;
}

void TSettings::BackupToRegistry() {
  // The mirror is written only when it differs, so an unchanged save leaves the
  // key store alone.
  try {
    const std::string url = ServerUrl();
    if (TUtils::ReadRegistryKey(kServerUrlValue) != url) {
      TUtils::WriteRegistryKey(kServerUrlValue, url);
      TLogger::Fine("Server URL has been backed up to registry");
    }
  } catch (const std::exception&) {
    // The file is saved; the mirror is only a fallback.
  }
  try {
    const std::string hash = PasswordHash();
    if (TUtils::ReadRegistryKey(kServerPasswordValue) != hash) {
      TUtils::WriteRegistryKey(kServerPasswordValue, hash);
      TLogger::Fine("Password hash has been backed up to registry");
    }
  } catch (const std::exception&) {
  }
}

// Each value is read and applied on its own, so a failed read of one still restores the other; an
// empty value keeps the current setting.
void TSettings::RestoreFromRegistry() {
  try {
    const std::string url = TUtils::ReadRegistryKey(kServerUrlValue);
    if (!url.empty()) {
      // SetServerUrl also recomputes the base address.
      SetServerUrl(url);
      TLogger::Fine("Server URL restored from registry");
    }
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Error reading server url regitry key - ") + e.what());
  }
  try {
    const std::string hash = TUtils::ReadRegistryKey(kServerPasswordValue);
    if (!hash.empty()) {
      SetPasswordHash(hash);
      TLogger::Fine("Password hash restored from registry");
    }
  } catch (const std::exception& e) {
    TLogger::Fine(std::string("Error reading server password regitry key - ") + e.what());
  }
}

}  // namespace kestrum
