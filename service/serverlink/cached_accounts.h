#pragma once
// The accounts the lab server lets log in through the custom login even while
// it cannot be reached: a maintenance account and administrator accounts, and
// whether the custom login window is used at all. The server sends them as the
// encrypted document "more.data" (TDataRequestThread keeps the file).
#include <pugixml.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kestrum {

struct TAdminAccount {
  std::string FPassword;
  std::string FUserName;
};

class TCachedAccounts {
 public:
  static constexpr std::string_view FileName = "more.data";

  // Answers of CheckPassword.
  static constexpr int kPasswordWrong = 0;
  static constexpr int kPasswordCorrect = 1;
  static constexpr int kUserUnknown = 2;

  // "more.data" in the program data folder.
  static std::string FilePath();

  // Reads "more.data". A missing, damaged or undecryptable file is logged at
  // Info ("Error loading more data info ...") and leaves the accounts as they
  // were; never raises.
  void LoadFromDisk();
  // The file's bytes: decrypted with the "more.data" key, UTF-8, XML, then
  // LoadFromXML. Raises std::runtime_error (the accounts unchanged) on any failure.
  void LoadFromBytes(const TBytes& ACipher);
  // The document's root element. Raises std::runtime_error for a Boolean that
  // is not one (the accounts unchanged).
  void LoadFromXML(const pugi::xml_node& ARoot);
  // Switches the maintenance account off and empties its user and password.
  void Clear();

  // kPasswordCorrect, kPasswordWrong or kUserUnknown. The user name is trimmed
  // and compared without case; the password exactly, in constant time. An
  // active maintenance account of that name decides alone.
  int CheckPassword(std::string_view AUserName, std::string_view APassword) const;

  bool DisableLoginWindow() const { return FDisableLoginWindow; }
  bool Enabled() const { return FEnabled; }
  const std::string& User() const { return FUser; }
  const std::vector<TAdminAccount>& AdminAccounts() const { return _adminAccounts; }

 private:
  bool FDisableLoginWindow = false;
  bool FEnabled = false;
  std::string FPassword;
  std::string FUser;
  std::vector<TAdminAccount> _adminAccounts;
};

}  // namespace kestrum
