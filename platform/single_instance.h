#pragma once
// One copy of a program per name: an exclusive lock on a file, held for the life
// of the object (and so of the process), released by the system when the process
// ends however it ends.
#include <string>

namespace kestrum::platform {

class TSingleInstance {
 public:
  enum class TState { Acquired, HeldElsewhere, Failed };

  // Creates the file if it is missing (readable by its owner only) and takes the
  // lock without waiting.
  explicit TSingleInstance(const std::string& ALockFile);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;

  TState State() const { return FState; }
  // Why the lock could not be taken, for Failed.
  const std::string& Error() const { return FError; }

 private:
  int FDescriptor = -1;
  TState FState = TState::Failed;
  std::string FError;
};

// The user's runtime folder ($XDG_RUNTIME_DIR) with a trailing slash; empty when
// the session has none.
std::string UserRuntimeFolder();

}  // namespace kestrum::platform
