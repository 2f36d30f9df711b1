#pragma once
// User accounts: who is an administrator, and the account's identifier.
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::platform {

class IAccounts {
 public:
  virtual ~IAccounts() = default;
  // An administrator is root or a member of "sudo", "wheel" or "admin".
  // The user may be given as "DOMAIN\\name"; the domain part is ignored.
  virtual bool IsAdministrator(std::string_view user) = 0;
  // The same test for the owner of a process; false when it cannot be told.
  virtual bool IsProcessOwnerAdministrator(int pid) = 0;
  // The same test for this process.
  virtual bool IsCurrentProcessAdministrator() = 0;
  // Whether this process runs with the machine's full rights (root), as
  // changing the station's configuration needs. By default the administrator test.
  virtual bool IsCurrentProcessPrivileged() { return IsCurrentProcessAdministrator(); }
  // The account's identifier in text form (the uid); nullopt when unknown.
  virtual std::optional<std::string> AccountId(std::string_view user) = 0;
  // The account's domain: the NSS domain of the account, else the short host name in capitals.
  virtual std::string AccountDomain(std::string_view user) = 0;
  // The account's full name (the GECOS name up to its first comma); empty when
  // the account or its name is unknown. The user may carry a "DOMAIN\\" part.
  virtual std::string FullName(std::string_view /*user*/) { return {}; }
  // Makes the system account (no home, no login shell, a group of its own)
  // unless it exists; false with the reason when it cannot.
  virtual bool EnsureSystemAccount(const std::string& /*name*/, std::string& error) {
    error = "accounts cannot be made here";
    return false;
  }
};

}  // namespace kestrum::platform
