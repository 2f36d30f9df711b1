/*
 * Takes a picture of the station's screen without the service opening a display. It picks the
 * active graphical X11 session on a seat and launches the capture program there under another
 * account. The answer comes back over a pipe as a PPM, bounded in bytes and time, and
 * MakeScreenshot scales, stamps and encodes it. Each failure is logged and gives no picture; a
 * global mutex lets one capture run at a time.
 */
#include "service/localserver/screenshot.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/picture/screenshot_image.h"
#include "common/utils.h"
#include "platform/folders.h"
#include "platform/platform.h"
#include "platform/result_pipe.h"
#include "service/localserver/ui_module_connector.h"

namespace kestrum {

namespace {

constexpr const char* kProgramName = "stationshot";
constexpr int kKillWaitMs = 2000;
// One capture at a time: they share the account's runtime folder and its authority.
std::mutex gCaptureLock;

bool ShowsX11(const platform::TSessionInfo& ASession) {
  // Excluded types always lose. Otherwise a display name, a virtual terminal number or the type
  // "x11" marks an X session, so one with an empty type but a display still counts.
  return ASession.Type != "wayland" && ASession.Type != "mir" && ASession.Type != "tty" &&
         (!ASession.Display.empty() || ASession.VTNr > 0 || ASession.Type == "x11");
}

}  // namespace

TScreenshot::TScreenshot(TScreenshotOptions AOptions) : FOptions(std::move(AOptions)) {
  // Empty options are filled here, so both Take and GetScreenShot launch with a program path, an
  // account and a runtime folder.
  if (FOptions.Program.empty()) FOptions.Program = platform::Folders::ProgramFolder() + kProgramName;
  if (FOptions.Account.empty()) FOptions.Account = DeskAccount();
  if (FOptions.RuntimeFolder.empty()) FOptions.RuntimeFolder = DeskRuntimeFolder() + "shot";
}

std::optional<TBytes> TScreenshot::GetScreenShot(int Width, int Height, const std::string& PacketVersion,
                                                 const std::string& Stamp) {
  return TScreenshot().Take(Width, Height, PacketVersion, Stamp);
}

std::optional<std::uint32_t> TScreenshot::ScreenSession() {
  for (const auto& session : platform::Current().TerminalServices().EnumerateSessions()) {
    if (!session.Seat.empty() && session.State == platform::TSessionConnectState::Active && session.Graphical &&
        !session.User.empty() && ShowsX11(session)) {
      return session.Id;
    }
  }
  return std::nullopt;
}

std::optional<TBytes> TScreenshot::Take(int Width, int Height, const std::string& PacketVersion,
                                        const std::string& Stamp) {
  const auto started = std::chrono::steady_clock::now();
  // Exceptions from any step, the launch and the encoding included, are logged and give no picture
  // instead of leaving Take.
  try {
    const auto session = ScreenSession();
    if (!session) {
      TLogger::Info("Screenshot: no X display on the station's screen");
      return std::nullopt;
    }
    auto picture = Capture(*session);
    if (!picture) return std::nullopt;
    // The first time covers finding the session and the capture. The second adds the scaling,
    // stamping and encoding.
    TLogger::Fine(fmt::format("screenshot has been taken {}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  std::chrono::steady_clock::now() - started)
                                                                  .count()));
    TBytes image = MakeScreenshot(std::move(*picture), Width, Height, PacketVersion, Stamp);
    TLogger::Fine(fmt::format("GetScreenShot {}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      std::chrono::steady_clock::now() - started)
                                                      .count()));
    return image;
  } catch (const std::exception& e) {
    TLogger::Warning(std::string("Screenshot failed: ") + e.what());
    return std::nullopt;
  }
}

std::optional<platform::TScreenPicture> TScreenshot::Capture(std::uint32_t ASession) {
  std::lock_guard capturing(gCaptureLock);
  auto& processes = platform::Current().Processes();
  platform::TResultPipe pipe;
  platform::TLaunchRequest request;
  request.Program = FOptions.Program;
  request.SessionId = ASession;
  request.NeedsDisplay = true;
  request.Account = FOptions.Account;
  request.RuntimeFolder = FOptions.RuntimeFolder;
  request.ListeningSocket = pipe.WritingEnd();
  std::error_code ignored;
  // Only the parent folder is created here, and a failure to create it is left for the launch to
  // meet.
  std::filesystem::create_directories(std::filesystem::path(FOptions.RuntimeFolder).parent_path(), ignored);
  int pid = 0;
  try {
    pid = processes.Launch(request);
  } catch (const platform::SessionNotReady& e) {
    TLogger::Info(fmt::format("Screenshot: session {} has no X display ({})", ASession, e.what()));
    return std::nullopt;
  }
  // The service closes its copy of the writing end only after the launch, whose request carries
  // that end to the program.
  pipe.CloseWritingEnd();
  // Its start time, so that it can be ended on time without hitting a reused pid.
  const platform::TFollowed followed = processes.Follow(pid, [] {});
  // Nothing is watched after this; only the start time is kept.
  processes.Unfollow(followed.Ticket);

  std::string error;
  const auto answer = pipe.ReadAll(FOptions.MaxBytes, FOptions.Deadline, error);
  if (!answer) {
    TLogger::Warning(fmt::format("Screenshot: the capture in session {} failed: {}", ASession, error));
    // A start time of 0 means none was read, and then there is no kill, since the pid alone could
    // name another process.
    if (followed.StartTime != 0) processes.Kill(pid, followed.StartTime, kKillWaitMs);
    return std::nullopt;
  }
  if (answer->empty()) {
    TLogger::Warning(fmt::format("Screenshot: the capture in session {} gave no picture", ASession));
    return std::nullopt;
  }
  auto picture = platform::ReadPpm(*answer, error);
  if (!picture) TLogger::Warning(fmt::format("Screenshot: the capture in session {} gave {}", ASession, error));
  return picture;
}

}  // namespace kestrum
