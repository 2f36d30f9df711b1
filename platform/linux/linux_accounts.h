#pragma once
// Accounts from NSS: an administrator is root or a member of one of the groups
// that grant sudo on the common distributions.
#include <sys/types.h>

#include "platform/accounts.h"

namespace kestrum::platform {

class TLinuxAccounts : public IAccounts {
 public:
  bool IsAdministrator(std::string_view user) override;
  bool IsProcessOwnerAdministrator(int pid) override;
  bool IsCurrentProcessAdministrator() override;
  // The effective uid is root.
  bool IsCurrentProcessPrivileged() override;
  std::optional<std::string> AccountId(std::string_view user) override;
  std::string AccountDomain(std::string_view user) override;
  std::string FullName(std::string_view user) override;
  // Through useradd; never below a machine root other than "/" (KESTRUM_ROOT),
  // whose accounts the system would not know.
  bool EnsureSystemAccount(const std::string& name, std::string& error) override;

  // The same test for a uid.
  bool IsUidAdministrator(uid_t uid);
};

}  // namespace kestrum::platform
