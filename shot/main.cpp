// stationshot: grabs the whole desktop of the display it was started on and
// writes it, as a binary PPM, to the pipe on descriptor 4. The service that
// started it stamps, scales and encodes the picture.
// Exit codes: 0 written, 2 bad command line, 3 no pipe on descriptor 4 (or its
// reader has gone), 5 no picture of the display.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/platform.h"
#include "platform/result_pipe.h"

namespace {
constexpr int kAnswerDescriptor = 4;
}

int main(int argc, char** argv) {
  (void)argv;
  if (argc != 1) {
    std::fprintf(stderr, "usage: stationshot (the picture goes to descriptor 4)\n");
    return 2;
  }
  try {
    std::string error;
    const auto picture = kestrum::platform::Current().ScreenGrab().GrabDesktop(error);
    if (!picture) {
      std::fprintf(stderr, "stationshot: %s\n", error.c_str());
      return 5;
    }
    if (!kestrum::platform::WriteResult(kAnswerDescriptor, kestrum::platform::WritePpm(*picture))) {
      std::fprintf(stderr, "stationshot: no pipe to write the picture to on descriptor %d\n", kAnswerDescriptor);
      return 3;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stationshot: %s\n", e.what());
    return 5;
  }
}
