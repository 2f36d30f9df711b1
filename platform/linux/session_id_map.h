#pragma once
// logind names sessions with text ids ("2", "c1"); the system works with numbers.
// A decimal id below the mapped range is that number; any other id is given a
// number from 1,000,000 upward, kept for the life of the process so that the
// service, its monitor and its UI modules agree on it.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::platform {

class TSessionIdMap {
 public:
  static constexpr std::uint32_t kFirstMapped = 1'000'000;

  std::uint32_t ToNumber(std::string_view logindId);
  // The logind id of a number; nullopt for a mapped number never handed out.
  std::optional<std::string> ToLogindId(std::uint32_t id) const;

 private:
  mutable std::mutex FLock;
  std::map<std::string, std::uint32_t, std::less<>> FNumbers;
  std::map<std::uint32_t, std::string> FIds;
  std::uint32_t FNext = kFirstMapped;
};

}  // namespace kestrum::platform
