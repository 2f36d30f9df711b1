/*
 * Validates the window's texts and writes them into the settings and the key store. Callers check
 * first and apply afterwards: the two Check functions return the first error with its page and
 * field, and ApplySettingsFields relies on the port having passed, because it dereferences the
 * parsed number.
 */
#include "manager/settings_fields.h"

#include "common/utils.h"
#include "manager/password_digest.h"

namespace kestrum {

namespace {

// Characters, not bytes: an accented letter counts once.
std::size_t Utf8Length(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "café" is 5 bytes but
    // 4 characters.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::optional<int> PortNumber(const std::string& text) {
  const auto number = TryStrToInt(text);
  // Surrounding spaces make the port invalid, so " 80" is rejected rather than trimmed.
  if (!number || Trim(text) != text) return std::nullopt;
  return *number;
}

}  // namespace

std::optional<TFieldError> CheckUnlockPassword(const TSettingsFields& AFields) {
  if (!AFields.UnlockEdited) return std::nullopt;
  if (AFields.UnlockPassword != AFields.UnlockConfirm) {
    return TFieldError{TFieldPage::General, TField::UnlockConfirm,
                       "Error entering password! Password fields do not match with each other"};
  }
  // Checked after the match, so mismatched fields report the confirm field first.
  if (Utf8Length(AFields.UnlockPassword) < kMinUnlockPasswordLength) {
    return TFieldError{TFieldPage::General, TField::UnlockPassword, "Your new password must be at least 8 characters."};
  }
  return std::nullopt;
}

std::optional<TFieldError> CheckSettingsFields(const TSettingsFields& AFields) {
  // An unedited password field holds the placeholder, so it is not checked.
  if (AFields.ConnectionEdited && Trim(AFields.ConnectionPassword).empty()) {
    return TFieldError{TFieldPage::General, TField::ConnectionPassword, "Password can not be blank."};
  }
  const auto port = PortNumber(AFields.Port);
  if (!port) return TFieldError{TFieldPage::Advanced, TField::Port, "Port value has to be a whole number."};
  if (*port < 1 || *port > 65535) {
    return TFieldError{TFieldPage::Advanced, TField::Port, "Port value has to be between 1 and 65535."};
  }
  return std::nullopt;
}

void ApplySettingsFields(const TSettingsFields& AFields, TSettings& ASettings) {
  ASettings.SetServerUrl(Trim(AFields.ServerUrl));
  // An unedited password keeps the stored hash.
  if (AFields.ConnectionEdited) ASettings.SetPasswordHash(PasswordDigest(AFields.ConnectionPassword));
  ASettings.SetListenerPort(*PortNumber(AFields.Port));
  ASettings.SetLockOnNetworkFailure(AFields.LockOnNetworkFailure);
  ASettings.SetPermitLaunchMeteredSoftOnNetworkOutage(AFields.PermitMeteredSoftOnNetworkOutage);
}

void SaveUnlockPassword(const TSettingsFields& AFields) {
  if (AFields.UnlockEdited) TUtils::WriteRegistryKey(kUnlockPasswordValue, PasswordDigest(AFields.UnlockPassword));
}

}  // namespace kestrum
