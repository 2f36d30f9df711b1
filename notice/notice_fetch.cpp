/*
 * Fetches one message from the service on the loopback address with basic credentials, caps the
 * answer's size, decrypts it with the key and parses it into a notice. Every failure returns
 * nullopt with a reason in AError.
 */
#include "notice/notice_fetch.h"

#include <httplib.h>

#include <exception>

#include <fmt/format.h>

#include "common/crypto.h"

namespace kestrum {

std::optional<noticelink::TNotice> FetchNotice(const TNoticeFetch& AFetch, std::string& AError) {
  try {
    httplib::Client client("127.0.0.1", AFetch.ServicePort);
    client.set_connection_timeout(AFetch.Timeout);
    client.set_read_timeout(AFetch.Timeout);
    client.set_write_timeout(AFetch.Timeout);
    client.set_keep_alive(false);
    client.set_basic_auth(std::string(noticelink::kUserName), AFetch.Password);
    std::string answer;
    bool tooLarge = false;
    const httplib::Result result =
        client.Get(noticelink::NoticePath(AFetch.MessageId), [&](const char* data, std::size_t length) {
          // Returning false from the content receiver aborts the transfer, so an answer over the
          // cap is never held in full.
          if (answer.size() + length > noticelink::kMaxAnswerSize) {
            tooLarge = true;
            return false;
          }
          answer.append(data, length);
          return true;
        });
    // This is checked before result because aborting the transfer also makes the result fail.
    if (tooLarge) {
      AError = "the answer is too large";
      return std::nullopt;
    }
    if (!result) {
      AError = "no answer: " + httplib::to_string(result.error());
      return std::nullopt;
    }
    if (result->status != 200) {
      AError = fmt::format("HTTP status {}", result->status);
      return std::nullopt;
    }
    const std::string text = BytesToString(TCrypto::Decrypt(ToBytes(answer), AFetch.Key));
    auto notice = noticelink::ParseNoticeDocument(text);
    // An empty decrypted text means the service had no message for this id and password.
    if (!notice) AError = text.empty() ? "no such message" : "the answer is no message";
    return notice;
  } catch (const std::exception& e) {
    AError = std::string("the answer does not decrypt: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace kestrum
