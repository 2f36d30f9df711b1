#pragma once
// A pipe whose writing end a started program gets (on descriptor 4) to hand
// back one answer, read here whole, bounded in size and time: a program out of
// this process's reach (another account's) may write anything or nothing.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::platform {

class TResultPipe {
 public:
  // Raises PlatformError when the pipe cannot be made. Both ends are closed on exec.
  TResultPipe();
  ~TResultPipe();
  TResultPipe(const TResultPipe&) = delete;
  TResultPipe& operator=(const TResultPipe&) = delete;

  // The end to hand over; -1 once closed here.
  int WritingEnd() const { return FWriting; }
  // Once handed over, this process keeps only the reading end, so that the
  // program's end (or its closing the pipe) ends the answer.
  void CloseWritingEnd();
  // Everything written until the writer closes the pipe. Nothing (and why in
  // AError) when more than AMaxBytes come or the writer does not finish within ATimeout.
  std::optional<std::string> ReadAll(std::size_t AMaxBytes, std::chrono::milliseconds ATimeout, std::string& AError);

 private:
  int FReading = -1;
  int FWriting = -1;
};

// The program's side: writes the whole answer to the handed descriptor. False
// when it is not open or the reader has gone.
bool WriteResult(int ADescriptor, std::string_view AAnswer);

}  // namespace kestrum::platform
