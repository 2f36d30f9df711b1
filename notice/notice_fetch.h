#pragma once
// The messenger's one request: its message from the service on the local link.
#include <chrono>
#include <optional>
#include <string>

#include "common/notice_link.h"
#include "platform/types.h"

namespace kestrum {

struct TNoticeFetch {
  int ServicePort = 0;
  std::string MessageId;
  // The basic-credentials password the service expects of this launch.
  std::string Password;
  // The cipher password of the answer.
  TBytes Key;
  std::chrono::seconds Timeout{10};
};

// The message; nothing, and why in AError, when there was no answer, the answer
// was not 200, did not decrypt, or held no message (an unknown id, a message
// already fetched, or a fetch the service refused).
std::optional<noticelink::TNotice> FetchNotice(const TNoticeFetch& AFetch, std::string& AError);

}  // namespace kestrum
