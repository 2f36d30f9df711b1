#pragma once
// The fields of the main window as texts, checked as a whole before anything is
// written: a check that fails leaves the settings and the unlock password as
// they were.
#include <optional>
#include <string>

#include "common/settings.h"

namespace kestrum {

struct TSettingsFields {
  std::string ServerUrl;
  // Whether the administrator typed a new password (else the fields hold placeholders).
  bool UnlockEdited = false;
  std::string UnlockPassword;
  std::string UnlockConfirm;
  bool ConnectionEdited = false;
  std::string ConnectionPassword;
  std::string Port;
  bool LockOnNetworkFailure = false;
  bool PermitMeteredSoftOnNetworkOutage = true;
};

enum class TFieldPage { General = 0, Advanced = 1 };
enum class TField { UnlockPassword, UnlockConfirm, ConnectionPassword, Port };

struct TFieldError {
  TFieldPage Page = TFieldPage::General;
  TField Field = TField::UnlockPassword;
  std::string Message;
};

inline constexpr std::size_t kMinUnlockPasswordLength = 8;

// The unlock password's checks (only when it was edited).
std::optional<TFieldError> CheckUnlockPassword(const TSettingsFields& AFields);
// The checks of the fields that go into the settings.
std::optional<TFieldError> CheckSettingsFields(const TSettingsFields& AFields);

// The fields into the in-memory settings (nothing is written to disk); the
// fields must have passed CheckSettingsFields.
void ApplySettingsFields(const TSettingsFields& AFields, TSettings& ASettings);
// The unlock password's digest into the key store when it was edited; raises
// platform::PlatformError when the key store cannot be written.
void SaveUnlockPassword(const TSettingsFields& AFields);

}  // namespace kestrum
