/*
 * An httplib stream over one socket with a 4096-byte buffer of its own. read refills the buffer
 * only when it is empty, waiting no longer than the fixed read deadline allows. Until HeaderRead
 * is called, it also counts the delivered bytes against the header cap. Every write shares one
 * deadline, set at the first write to now plus the write time.
 */
#include "service/localserver/deadline_stream.h"

#include <algorithm>
#include <cstring>

namespace kestrum {

TDeadlineStream::TDeadlineStream(socket_t ASocket, platform::TSocketEnd APeer, TClock::time_point AReadDeadline,
                                 std::chrono::milliseconds AWriteTime, std::size_t AMaxHeader)
    : FSocket(ASocket),
      FPeer(std::move(APeer)),
      FReadDeadline(AReadDeadline),
      FWriteTime(AWriteTime),
      FMaxHeader(AMaxHeader) {}

// Rounds up to whole milliseconds and clamps at zero: 0.3 ms left becomes 1 ms, so a wait ends
// just past the deadline rather than before it; a passed deadline gives 0.
std::chrono::milliseconds TDeadlineStream::Left(TClock::time_point ADeadline) const {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(ADeadline - TClock::now()),
                  std::chrono::milliseconds(0));
}

bool TDeadlineStream::is_readable() const {
  if (FOffset < FFilled) return true;
  // Every wait lasts until the deadline: one that ends with nothing has reached it.
  const auto left = Left(FReadDeadline);
  // With nothing left, no wait is made and the read counts as timed out.
  if (left.count() > 0 && platform::WaitReadable(FSocket, left)) return true;
  FTimedOut = true;
  return false;
}

bool TDeadlineStream::is_writable() const {
  // Before the first write, a check allows the full write time counted from now.
  const auto deadline = FWriting ? FWriteDeadline : TClock::now() + FWriteTime;
  return platform::WaitWritable(FSocket, Left(deadline));
}

ssize_t TDeadlineStream::read(char* ptr, size_t size) {
  if (FOffset == FFilled) {
    if (!is_readable()) return -1;
    const auto count = platform::ReceiveNow(FSocket, FBuffer.data(), FBuffer.size());
    // A closed peer (0) or an error is passed on, and the buffer state is left as it was.
    if (count <= 0) return count;
    FOffset = 0;
    FFilled = static_cast<std::size_t>(count);
  }
  std::size_t count = std::min(size, FFilled - FOffset);
  if (FInHeader) {
    if (FHeaderBytes >= FMaxHeader) {
      FHeaderTooLarge = true;
      return -1;
    }
    // With MaxHeader 65536 and 65530 bytes already delivered, a 100-byte read is cut to 6; the
    // next header read then fails.
    count = std::min(count, FMaxHeader - FHeaderBytes);
    FHeaderBytes += count;
  }
  std::memcpy(ptr, FBuffer.data() + FOffset, count);
  FOffset += count;
  return static_cast<ssize_t>(count);
}

ssize_t TDeadlineStream::write(const char* ptr, size_t size) {
  if (!FWriting) {
    FWriting = true;
    FWriteDeadline = TClock::now() + FWriteTime;
  }
  if (!is_writable()) return -1;
  return platform::SendNow(FSocket, ptr, size);
}

void TDeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = FPeer.Address;
  port = FPeer.Port;
}

void TDeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  const platform::TSocketEnd local = platform::LocalEnd(FSocket);
  ip = local.Address;
  port = local.Port;
}

}  // namespace kestrum
