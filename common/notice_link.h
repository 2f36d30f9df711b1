#pragma once
// The messenger's fetch of its message on the local link, the codec both ends
// share: the service starts the messenger program (`stationnotice <port> <id>`)
// in a session, and the program asks once, with a GET of "/?<id>" and basic
// credentials, for the document <response><title/><message/></response>,
// encrypted under the messenger key.
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::noticelink {

// The messenger key the service uses unless the key store names another.
inline constexpr std::string_view kDefaultMessengerKey = "{6C1B4E2A-93D7-4F05-A8E2-5D0F3B9C7A41}";
// The basic-credentials user name of the fetch (the service does not read it).
inline constexpr std::string_view kUserName = "KestrumNotice";
// The largest answer the messenger reads: the lab server's texts are small.
inline constexpr std::size_t kMaxAnswerSize = 1024 * 1024;

struct TNotice {
  std::string Title;
  std::string Message;
};

// The answer's text for a message: title, then text.
std::string NoticeDocument(const TNotice& ANotice);
// The reverse; nothing for an empty text (the answer to an unknown id) or for
// a text that is not such a document.
std::optional<TNotice> ParseNoticeDocument(std::string_view AText);
// The path and query of the fetch: "/?<id>".
std::string NoticePath(std::string_view AMessageId);

}  // namespace kestrum::noticelink
