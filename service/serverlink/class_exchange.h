#pragma once
// The instructor's class commands ("get_state", "start_class",
// "unlock_instructor", "end_class"), relayed by the service to the lab server's
// "dataxchange" servlet for the unlock form: the request is sealed with the
// station's password hash, which never leaves the service, and only what the
// form shows comes back.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/desk_requests.h"

namespace kestrum {

class TSettings;

// Every class command has time-outs, so that a silent lab server never holds a
// form: "get_state" 5 s to connect and 5 s between bytes, the others 5 s and 10 s.
inline constexpr int kClassConnectTimeoutMs = 5000;
inline constexpr int kClassStateReadTimeoutMs = 5000;
inline constexpr int kClassCommandReadTimeoutMs = 10000;
// The answers are small documents.
inline constexpr std::size_t kMaxClassAnswerSize = 1024 * 1024;

// The document a command posts (before encryption): "start_class" and
// "unlock_instructor" as <command><name/><params/></command>, an empty text
// for "end_class"; "get_state" posts nothing.
std::string ClassCommandBody(const locallink::TClassRequest& ARequest);

// What the form shows of a decrypted answer. Raises std::runtime_error for a
// text that is not an XML document.
locallink::TClassAnswer ReadClassCommandAnswer(std::string_view ACommand, std::string_view AText);

// Sends the command to the lab server of the settings and reads its answer.
// Never raises: a failed exchange is logged and comes back not received.
locallink::TClassAnswer RelayClassExchange(const locallink::TClassRequest& ARequest, const TSettings& ASettings);

}  // namespace kestrum
