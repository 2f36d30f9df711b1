#pragma once
// Accounts from NSS: an administrator is root or a member of one of the groups
// that grant sudo on the common distributions.
#include <sys/types.h>

#include "platform/accounts.h"
#include "platform/folders.h"

namespace kestrum::platform {

class TLinuxAccounts : public IAccounts {
 public:
  explicit TLinuxAccounts(Folders folders);

  bool IsAdministrator(std::string_view user) override;
  bool IsProcessOwnerAdministrator(int pid) override;
  bool IsCurrentProcessAdministrator() override;
  std::optional<std::string> AccountId(std::string_view user) override;
  std::string AccountDomain(std::string_view user) override;

  // The same test for a uid.
  bool IsUidAdministrator(uid_t uid);

 private:
  Folders FFolders;
};

}  // namespace kestrum::platform
