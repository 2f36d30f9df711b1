#pragma once
// The handlers that carry log lines out of the process: a text file that rotates to
// ".bak" at a size limit and pauses while its disk is nearly full, and the
// system's event log.
#include <atomic>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log_space_gate.h"
#include "common/logger.h"

namespace kestrum {

class TFileLoggerHandler : public TLoggerHandler {
 public:
  // The size limit in megabytes where none (or 0) is given.
  static constexpr int kDefaultMaxFileLogSize = 10;

  // Registers with TLogger; the file is not opened until the handler is made active.
  // MaxFileLogSize is in megabytes; 0 or less: kDefaultMaxFileLogSize. AFreeShare:
  // the free share of the file's disk; empty: asked of the file system.
  TFileLoggerHandler(int ALevel, int MaxFileLogSize, std::string AFileName,
                     TLogSpaceGate::TFreeShare AFreeShare = {}, TLogSpaceGate::TClock AClock = {});
  ~TFileLoggerHandler() override;

  // Activation opens the file: appended to while it is below the size limit,
  // otherwise moved to ".bak" first. The handler stays inactive when the file
  // cannot be opened, so the next activation tries again. Deactivation closes it.
  void SetActive(bool Value) override;
  // Writes the line; a file that reaches the limit is moved to ".bak" and
  // started afresh. Nothing is written while the disk is nearly full (the
  // journal says when that starts and ends).
  void Notify(const std::string& AMessage) override;

  const std::string& FileName() const { return _fileName; }
  int MaxFileLogSize() const { return _maxFileLogSize.load(); }
  void SetMaxFileLogSize(int AMegabytes);
  // The name of the rotated file: the extension replaced by ".bak".
  std::string BackupFileName() const;

 private:
  bool OpenFile();
  // Moves the full file to ".bak" and opens a new one.
  void Rotate();
  // The file becomes its ".bak" (the previous one goes); false when it stays.
  bool MoveToBackup();
  // Opens the file for appending and takes its size.
  void OpenForAppend();
  std::uintmax_t LimitBytes() const;

  std::atomic<int> _maxFileLogSize;
  std::string _fileName;
  std::uintmax_t FWritten = 0;  // the open file's size
  TLogSpaceGate FSpace;
  // Guards the file between Notify (under the logger's lock) and the controller
  // thread's activation and deactivation. Nothing that logs runs under it.
  std::mutex FFileLock;
  std::ofstream FFile;
};

// One entry in the event log under the product's source, for what an
// administrator must see whatever the log level (failures are swallowed).
void ReportToEventLog(const std::string& AMessage);

class TEventLogLoggerHandler : public TLoggerHandler {
 public:
  // The source under which events appear. The journal needs no registration of the
  // source, so nothing is written to the key store.
  TEventLogLoggerHandler(int ALevel, std::string AnEventLogName);
  ~TEventLogLoggerHandler() override;

  void Notify(const std::string& AMessage) override;

  const std::string& EventLogName() const { return FEventLogName; }

  static constexpr std::uint32_t kEventId = 0x20000001;

 private:
  std::string FEventLogName;
};

}  // namespace kestrum
