#include "tools/labsim/station_post.h"

#include <httplib.h>

namespace kestrum::labsim {

namespace {
constexpr std::chrono::seconds kConnectTimeout{5};
}

THttpReply PostToStation(int port, const std::string& body, std::chrono::milliseconds wait) {
  httplib::Client client("127.0.0.1", port);
  // Connecting has its own 5-second limit, and the order's wait bounds each read and write.
  client.set_connection_timeout(kConnectTimeout);
  client.set_read_timeout(wait);
  client.set_write_timeout(wait);
  client.set_keep_alive(false);
  THttpReply reply;
  const auto result = client.Post("/", body, "application/octet-stream");
  if (!result) {
    reply.Error = httplib::to_string(result.error());
    return reply;
  }
  // Any HTTP status counts as reached. Only a failed connection or transfer leaves Reached false,
  // with Error set.
  reply.Reached = true;
  reply.Status = result->status;
  reply.Body = result->body;
  return reply;
}

}  // namespace kestrum::labsim
