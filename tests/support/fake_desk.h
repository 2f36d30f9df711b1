#pragma once
// A StationDesk command server for service tests: it holds the link key of one
// session and answers every command with "true", encrypted under that key. It
// opens the commands it got as StationDesk does, without counting them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tests/support/recording_http_server.h"

namespace kestrum::testing {

class FakeDesk {
 public:
  explicit FakeDesk(TBytes AKey);
  int Port() const { return FServer.Port(); }
  std::size_t Count() const { return FServer.RequestCount(); }
  // Every command received, decrypted under this desk's key.
  std::vector<std::string> Commands() const;
  // The last command, decrypted; throws when it does not decrypt.
  std::string Last() const;
  // The counter of every command received.
  std::vector<std::uint64_t> Counters() const;
  TRecordingHttpServer& Server() { return FServer; }

 private:
  TBytes FKey;
  TRecordingHttpServer FServer;
};

}  // namespace kestrum::testing
