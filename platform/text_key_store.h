#pragma once
// The key store of both backends: the text form of a registry export file,
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tessoline\KestrumGuard]
//   "ServerURL"="http://lab:8080/"
//   "loglevel"=dword:00000004
//   "NoLogDate"=hex:00,00,00,00,00,00,e6,40
// UTF-8, readable by root only. Every write re-reads the file under an exclusive
// lock, changes one value and replaces the file through a temporary file and a
// rename, so a failed write leaves the old store whole. A line that cannot be
// read is reported, skipped when reading, and kept as it is when writing.
#include <string>

#include "platform/key_store.h"

namespace kestrum::platform {

class TTextKeyStore : public IKeyStore {
 public:
  explicit TTextKeyStore(std::string path);

  bool KeyExists(std::string_view key) override;
  std::optional<TRegValue> Read(std::string_view key, std::string_view name) override;
  void Write(std::string_view key, std::string_view name, const TRegValue& value) override;
  void Delete(std::string_view key, std::string_view name) override;

  const std::string& FilePath() const { return FPath; }

 private:
  // Sets (value given) or removes (nullptr) one value under the exclusive lock.
  void Update(std::string_view key, std::string_view name, const TRegValue* value);

  std::string FPath;
};

}  // namespace kestrum::platform
