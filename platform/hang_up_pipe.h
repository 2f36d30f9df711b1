#pragma once
// A pipe whose reading end a started program gets while this process keeps the
// writing end: the program learns that it is no longer wanted from the end of
// the pipe, which comes when the holder closes it or ends, however it ends.
// Nothing is ever written into it.

namespace kestrum::platform {

class THangUpPipe {
 public:
  // Raises PlatformError when the pipe cannot be made. Both ends are closed on
  // exec: only the program it is handed to gets the reading end.
  THangUpPipe();
  // Closes both ends: the program at the reading end sees the hang-up.
  ~THangUpPipe();
  THangUpPipe(const THangUpPipe&) = delete;
  THangUpPipe& operator=(const THangUpPipe&) = delete;

  // The end to hand over; -1 once closed here.
  int ReadingEnd() const { return FReading; }
  // Once handed over, this process needs only the writing end.
  void CloseReadingEnd();

 private:
  int FReading = -1;
  int FWriting = -1;
};

// The reading end of a held pipe, as the program it was handed to sees it.
enum class THeldPipe {
  Held,     // the holder keeps it open
  HungUp,   // the holder closed it or ended
  Missing,  // the descriptor is not open or is no pipe
};
THeldPipe HeldPipeState(int ADescriptor);

}  // namespace kestrum::platform
