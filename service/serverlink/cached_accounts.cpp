#include "service/serverlink/cached_accounts.h"

#include <sstream>
#include <stdexcept>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/more_data_key.h"
#include "common/settings_file.h"
#include "common/utils.h"
#include "common/xml_input.h"

namespace kestrum {

namespace {

// An absent attribute is false; anything but a Boolean is a damaged document.
bool BooleanAttribute(const pugi::xml_node& ANode, const char* AName) {
  const pugi::xml_attribute attribute = ANode.attribute(AName);
  if (!attribute) return false;
  const auto value = TryStrToBool(Trim(attribute.value()));
  if (!value) throw std::runtime_error(std::string("\"") + AName + "\" of \"" + ANode.name() + "\" is not a Boolean");
  return *value;
}

// The document at the finest level, without its password digests (the login
// form sends digests, so they are as good as the passwords).
void LogRedacted(const pugi::xml_document& ADocument) {
  if (!TLogger::IsEnabled(logFinest)) return;
  pugi::xml_document copy;
  copy.reset(ADocument);
  const pugi::xml_node root = copy.document_element();
  root.child("ma").child("p").attribute("v").set_value("***");
  for (pugi::xml_node account : root.child("aas").children("aa")) account.attribute("pass").set_value("***");
  std::ostringstream text;
  copy.save(text, "", pugi::format_raw);
  TLogger::Finest(text.str());
}

}  // namespace

std::string TCachedAccounts::FilePath() { return GetDataFolder() + std::string(FileName); }

void TCachedAccounts::LoadFromDisk() {
  TLogger::Fine("We are reading more data info");
  try {
    LoadFromBytes(TSettingsFile::Read(FilePath()));
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Error loading more data info ") + e.what());
  }
}

void TCachedAccounts::LoadFromBytes(const TBytes& ACipher) {
  const std::string text = BytesToString(TCrypto::Decrypt(ACipher, MoreDataKey()));
  // A wrong key can leave valid padding by chance; such bytes are no document.
  if (!IsValidUtf8(text)) throw std::runtime_error("the document is not UTF-8 text");
  pugi::xml_document document;
  if (const TXmlLoadResult loaded = LoadOutsideXml(document, text); !loaded) {
    throw std::runtime_error("the document is not XML: " + loaded.Description);
  }
  LogRedacted(document);
  LoadFromXML(document.document_element());
}

void TCachedAccounts::LoadFromXML(const pugi::xml_node& ARoot) {
  // Everything is read before anything is kept, so that a damaged document
  // changes nothing.
  TCachedAccounts read;
  read.FDisableLoginWindow = BooleanAttribute(ARoot, "dll");
  const pugi::xml_node maintenance = ARoot.child("ma");
  read.FEnabled = BooleanAttribute(maintenance.child("e"), "v");
  read.FUser = maintenance.child("u").attribute("v").value();
  read.FPassword = maintenance.child("p").attribute("v").value();
  for (const pugi::xml_node account : ARoot.child("aas").children("aa")) {
    read._adminAccounts.push_back({account.attribute("pass").value(), account.attribute("name").value()});
  }
  *this = std::move(read);
}

void TCachedAccounts::Clear() {
  FEnabled = false;
  FUser.clear();
  FPassword.clear();
}

int TCachedAccounts::CheckPassword(std::string_view AUserName, std::string_view APassword) const {
  const std::string user = Trim(AUserName);
  // Nobody is called "", and an account without a password admits nobody.
  if (user.empty()) return kUserUnknown;
  auto check = [&](const std::string& AExpected) {
    return !AExpected.empty() && TCrypto::SameSecret(APassword, AExpected) ? kPasswordCorrect : kPasswordWrong;
  };
  if (FEnabled && SameText(user, FUser)) return check(FPassword);
  for (const TAdminAccount& account : _adminAccounts) {
    if (SameText(user, account.FUserName)) return check(account.FPassword);
  }
  return kUserUnknown;
}

}  // namespace kestrum
