/*
 * Sends one HTTP(S) request through a fresh libcurl easy handle and returns the whole answer in
 * memory. SendHttpRequest sets the transport, time-outs, size limit, optional cancel callback, TLS
 * and method on the handle, performs it, and turns each failure into EHttpError. WriteAnswer
 * gathers the body into a TSink and stops the transfer at the size limit. PrepareTls reads the
 * product values that control certificate checks on every HTTPS call, so changing them needs no
 * restart.
 */
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/utils.h"

namespace kestrum {

namespace {

constexpr std::string_view kCAFileValue = "ServerCAFile";
constexpr std::string_view kNoVerifyValue = "TLSNoVerify";
// Where the system's hashed CA certificates are, should the library know none.
constexpr const char* kSystemCAPath = "/etc/ssl/certs";

// curl_global_init is not thread-safe, so call_once runs it once per process before any handle is
// made.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The deleters let unique_ptr free the handle and the header list on every throw in
// SendHttpRequest.
struct TEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct TSlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Collects the answer for WriteAnswer. Body never grows past Limit, and TooLarge records that the
// limit, not the network, ended the transfer.
struct TSink {
  TBytes Body;
  std::size_t Limit = 0;
  bool TooLarge = false;
};

// The subtraction cannot underflow because Body never exceeds Limit. With a limit of 10, a body of
// 8 and a 3-byte chunk, 3 > 2, so the chunk is refused and curl ends with a write error.
std::size_t WriteAnswer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<TSink*>(user);
  const std::size_t length = size * count;
  if (length > sink->Limit - sink->Body.size()) {
    sink->TooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  sink->Body.insert(sink->Body.end(), data, data + length);
  return length;
}

// user points at the request's Cancelled function, which stays alive for the whole perform call.
int CheckCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;  // non-zero aborts the transfer
}

// A value that is missing or cannot be read becomes an empty string: no extra CA file, and checks
// on.
std::string ReadProductValue(std::string_view AName) {
  try {
    return TUtils::ReadRegistryKey(AName);
  } catch (const std::exception&) {
    return {};
  }
}

// Setup failures come before any socket exists, so the system error is 0.
void Check(CURLcode code, const char* what) {
  if (code != CURLE_OK) throw EHttpError(fmt::format("{}: {}", what, curl_easy_strerror(code)), 0);
}

// Forces TLS 1.2 as the minimum. VERIFYHOST 2 checks the certificate's name against the host.
void PrepareTls(CURL* curl) {
  Check(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)), "TLS version");
  if (!TlsChecksOn()) {
    TLogger::Warning("TLS certificate verification is switched off (TLSNoVerify): the server is not authenticated");
    Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L), "TLS peer check");
    Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L), "TLS host check");
    return;
  }
  Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L), "TLS peer check");
  Check(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L), "TLS host check");
  const std::string caFile = ReadProductValue(kCAFileValue);
  if (caFile.empty()) return;
  // The file takes the place of the library's CA bundle; the system's store stays
  // in use through its folder of hashed certificates.
  char* defaultPath = nullptr;
  // The default folder must be read before CAINFO is set, so it can be put back as CAPATH beside
  // the new file.
  curl_easy_getinfo(curl, CURLINFO_CAPATH, &defaultPath);
  Check(curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str()), "CA file");
  Check(curl_easy_setopt(curl, CURLOPT_CAPATH, defaultPath != nullptr ? defaultPath : kSystemCAPath), "CA folder");
}

}  // namespace

// Only the exact text "1" switches checks off; "true" or " 1" keeps them on.
bool TlsChecksOn() { return ReadProductValue(kNoVerifyValue) != "1"; }

// substr copes with URLs shorter than 8 characters, which then read as plain HTTP.
bool UsesTls(std::string_view AUrl) { return StartsWithText(AUrl.substr(0, 8), "https://"); }

THttpResponse SendHttpRequest(const THttpRequest& ARequest) {
  GlobalInit();
  std::unique_ptr<CURL, TEasyDeleter> handle(curl_easy_init());
  if (!handle) throw EHttpError("Cannot create an HTTP client", 0);
  CURL* curl = handle.get();
  const bool tls = UsesTls(ARequest.Url);

  // Zero-filled, so an empty first byte after a failure means curl wrote no detail and
  // curl_easy_strerror is used instead.
  char errorText[CURL_ERROR_SIZE] = {};
  TSink sink;
  sink.Limit = ARequest.MaxAnswerSize;
  std::unique_ptr<curl_slist, TSlistDeleter> headers;
  // curl_slist_append returns the new head of a list that still holds the old nodes. release
  // before reset keeps those nodes from being freed. If the append fails, the old list stays owned
  // and is freed normally.
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) throw EHttpError("Out of memory for the request headers", 0);
    headers.release();
    headers.reset(list);
  };

  Check(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText), "error buffer");
  Check(curl_easy_setopt(curl, CURLOPT_URL, ARequest.Url.c_str()), "URL");
  // The URL goes out byte for byte as the caller built it.
  Check(curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L), "path as is");
  // Only the scheme UsesTls chose is allowed, so an "http" URL can never be upgraded or switched
  // by curl.
  Check(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, tls ? "https" : "http"), "protocols");
  // NOSIGNAL keeps curl's time-outs from using signals, which matters when several threads send
  // requests.
  Check(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), "no signals");
  // An empty proxy string turns off proxies, including those from environment variables.
  Check(curl_easy_setopt(curl, CURLOPT_PROXY, ""), "proxy");
  Check(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L), "redirects");
  Check(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                         static_cast<long>(ARequest.Http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1)),
        "HTTP version");
  Check(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ARequest.ConnectTimeoutMs)),
        "connect time-out");
  // The read time-out: an answer that stands still (under one byte a second) for
  // that long ends the request; the whole exchange has a bound as well.
  const long readSeconds = std::max(1L, (static_cast<long>(ARequest.ReadTimeoutMs) + 999) / 1000);
  Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L), "read time-out");
  Check(curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, readSeconds), "read time-out");
  Check(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(ARequest.ConnectTimeoutMs) + 2L * ARequest.ReadTimeoutMs),
        "time-out");
  // MAXFILESIZE refuses an answer whose announced length is already too large, and WriteAnswer
  // catches one that announces none.
  Check(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ARequest.MaxAnswerSize)),
        "answer size");
  Check(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteAnswer), "answer");
  Check(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink), "answer");
  // Progress callbacks are switched on only when a Cancelled function is given.
  if (ARequest.Cancelled) {
    Check(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckCancelled), "cancel check");
    Check(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ARequest.Cancelled), "cancel check");
    Check(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L), "cancel check");
  }
  if (tls) PrepareTls(curl);

  // POSTFIELDS is not copied by curl, so the body must live until perform returns; ARequest does.
  // The empty "Expect:" header stops curl waiting for a 100-continue.
  if (ARequest.Method == "POST") {
    Check(curl_easy_setopt(curl, CURLOPT_POST, 1L), "POST");
    Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ARequest.Body.size())),
          "body");
    Check(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(ARequest.Body.data())), "body");
    addHeader("Content-Type: " + ARequest.ContentType);
    addHeader("Expect:");
  } else if (ARequest.Method == "GET") {
    Check(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L), "GET");
  } else {
    throw EHttpError("Unsupported HTTP method " + ARequest.Method, 0);
  }
  if (headers) Check(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get()), "headers");

  const CURLcode code = curl_easy_perform(curl);
  // The checks run in order. A cancel wins over a size failure, and both win over the transport
  // text, which is the only message that keeps the socket's errno.
  if (code != CURLE_OK) {
    long systemError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &systemError);
    if (code == CURLE_ABORTED_BY_CALLBACK) throw EHttpError("The request was cancelled", 0);
    if (sink.TooLarge || code == CURLE_FILESIZE_EXCEEDED) {
      throw EHttpError(fmt::format("The answer is larger than {} bytes", ARequest.MaxAnswerSize), 0);
    }
    const std::string detail = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
    throw EHttpError(detail, static_cast<int>(systemError));
  }

  THttpResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.Status);
  // An answer outside 2xx is thrown with its status, so callers can tell a server refusal from a
  // transport failure.
  if (response.Status < 200 || response.Status > 299) {
    throw EHttpError(fmt::format("HTTP error {}", response.Status), 0, response.Status);
  }
  // curl reports -1 when no Content-Length came, which keeps the -1 default.
  curl_off_t announced = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK) {
    response.AnnouncedLength = announced;
  }
  response.Body = std::move(sink.Body);
  return response;
}

}  // namespace kestrum
