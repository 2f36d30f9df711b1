#pragma once
// A tiny HTTP server for tests: listens on 127.0.0.1 at a free port, keeps every
// request exactly as it arrived (the request line byte for byte), and answers
// from a handler. One connection at a time, one request per connection; the
// connection is closed after the answer, as HTTP/1.0 does.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kestrum::testing {

struct TRecordedRequest {
  std::string Raw;          // every byte received on the connection
  std::string RequestLine;  // "POST /kestrum/guard?hostname=LAB-07&mac=... HTTP/1.0"
  std::string Method;
  std::string Target;       // "/kestrum/guard?hostname=..."
  std::string Version;      // "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool Complete = false;    // a whole HTTP request (head and Content-Length body) arrived

  // The first header of that name (any case); empty when missing.
  std::string Header(std::string_view AName) const;
  // The part of the target after "?" (empty when none).
  std::string Query() const;
  // The raw value of the first query parameter of that name; empty when missing.
  std::string QueryValue(std::string_view AName) const;
};

struct TCannedResponse {
  enum class TAction {
    Answer,  // send the status line, headers and body, then close
    Reset,   // close at once with a TCP reset, nothing sent
    Close,   // close at once, nothing sent
    Stall,   // send nothing and keep the connection until the client leaves
  };
  TAction Action = TAction::Answer;
  int Status = 200;
  std::string Reason = "OK";
  std::string Body;
  bool SendContentLength = true;
  std::vector<std::pair<std::string, std::string>> Headers;

  static TCannedResponse Bytes(std::string ABody) {
    TCannedResponse r;
    r.Body = std::move(ABody);
    return r;
  }
  static TCannedResponse WithAction(TAction AAction) {
    TCannedResponse r;
    r.Action = AAction;
    return r;
  }
};

class TRecordingHttpServer {
 public:
  using THandler = std::function<TCannedResponse(const TRecordedRequest&)>;

  // Binds 127.0.0.1 on a port the system chooses and starts serving; the default
  // answer is 200 with an empty body.
  TRecordingHttpServer();
  // Stops serving (also a stalled connection) and joins the thread.
  ~TRecordingHttpServer();
  TRecordingHttpServer(const TRecordingHttpServer&) = delete;
  TRecordingHttpServer& operator=(const TRecordingHttpServer&) = delete;

  int Port() const { return FPort; }
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;

  // Called on the server's thread for each request.
  void SetHandler(THandler AHandler);
  // The same answer to every request.
  void SetResponse(TCannedResponse AResponse);

  std::vector<TRecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // The last request; an empty one when there was none.
  TRecordedRequest LastRequest() const;
  void ClearRequests();
  bool WaitForRequests(std::size_t ACount, std::chrono::milliseconds ATimeout) const;

 private:
  void Serve();
  void HandleConnection(int AFd);
  bool WaitReadable(int AFd, int ATimeoutMs) const;

  int FListenFd = -1;
  int FWakePipe[2] = {-1, -1};
  int FPort = 0;
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  THandler FHandler;
  std::vector<TRecordedRequest> FRequests;
  std::thread FThread;
};

}  // namespace kestrum::testing
