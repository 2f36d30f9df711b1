#pragma once
// The messenger's fetch of its message on the local link, the codec both ends
// share: the service starts the messenger program (`stationnotice <port> <id>`)
// in a session, and the program asks once, with a GET of "/?<id>" and basic
// credentials, for the document <response><title/><message/></response>,
// encrypted under the messenger key.
//
// Every launch has a secret of its own, which the service keeps with the message
// and the fetch must present as its password: the message id on the command
// line is readable by every local user, the secret is not. The secret and the
// cipher key of the answer reach the program on descriptor kHandOverDescriptor,
// a pipe the service fills, never on the command line or in the environment.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kestrum::noticelink {

// The messenger key the service uses unless the key store names another.
inline constexpr std::string_view kDefaultMessengerKey = "{6C1B4E2A-93D7-4F05-A8E2-5D0F3B9C7A41}";
// The basic-credentials user name of the fetch (the service does not read it).
inline constexpr std::string_view kUserName = "KestrumNotice";
// The largest answer the messenger reads: the lab server's texts are small.
inline constexpr std::size_t kMaxAnswerSize = 1024 * 1024;
// The hand-over: the launch's secret, then the cipher key of the answer.
inline constexpr int kHandOverDescriptor = 3;
inline constexpr std::size_t kSecretSize = 16;
inline constexpr std::size_t kHandOverSize = 2 * kSecretSize;

struct TNotice {
  std::string Title;
  std::string Message;
};

// The answer's text for a message: title, then text.
std::string NoticeDocument(const TNotice& ANotice);
// The reverse; nothing for an empty text (the answer to an unknown id) or for
// a text that is not such a document.
std::optional<TNotice> ParseNoticeDocument(std::string_view AText);
// A new launch secret from the system's random source.
TBytes NewSecret();
// The fetch's password for a secret: its bytes in lower-case hex.
std::string SecretPassword(const TBytes& ASecret);
// What the service writes to the program's descriptor: the secret and the
// messenger key as the cipher uses it (its first 16 bytes).
TBytes HandOver(const TBytes& ASecret, std::string_view AMessengerKey);

struct THandOver {
  std::string Password;
  TBytes Key;
};
// The reverse; nothing for bytes of another length.
std::optional<THandOver> ReadHandOver(const TBytes& ABytes);

// The path and query of the fetch: "/?<id>".
std::string NoticePath(std::string_view AMessageId);

}  // namespace kestrum::noticelink
