/*
 * Collects the station's log files from one folder and packs them into a zip archive built in
 * memory. ClientLogFiles sets the order: ks.log and ks.bak, then the two files under Waic, then
 * the console's stationdesk.log and .bak, then the per-session .log files and then the per-session
 * .bak files, each group sorted by name. ZipClientLogs reads each listed file with a size cap and
 * adds it as a deflated entry under its bare name. It then closes the archive into a memory source
 * and copies the bytes into Archive. A file that cannot be read or added is skipped: Complete
 * becomes false and "name: reason" goes into Errors, while the others are still packed.
 */
#include "service/localserver/client_log_zip.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "common/logger.h"
#include "platform/files.h"

namespace kestrum {

namespace {

namespace fs = std::filesystem;

// Names are matched as the logs are written: one spelling per file.
constexpr const char* kDeskLog = "stationdesk";

// symlink_status does not follow links, so a dangling link still counts as present; any status
// error reads as absent instead of throwing.
bool Exists(const fs::path& APath) {
  std::error_code error;
  return fs::exists(fs::symlink_status(APath, error));
}

// "stationdesk.<anything>.log" and ".bak": the per-session logs.
std::vector<std::string> SessionLogs(const fs::path& AFolder, const std::string& AExtension) {
  std::vector<std::string> names;
  std::error_code error;
  // Iteration stops at the first error and keeps the names gathered so far.
  for (fs::directory_iterator it(AFolder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const std::string prefix = std::string(kDeskLog) + ".";
    // The size test needs at least one character between prefix and extension: "stationdesk.log"
    // (15 characters, not more than 12 + 4) is left out, while "stationdesk.3.log" (17) is kept.
    if (name.size() > prefix.size() + AExtension.size() && name.starts_with(prefix) && name.ends_with(AExtension)) {
      names.push_back(name);
    }
  }
  // Directory order is unspecified, so the names are sorted to give the archive a stable order.
  std::sort(names.begin(), names.end());
  return names;
}

// Discarding is the deleter's job, so an archive that is never closed successfully is dropped
// without writing anything into the buffer.
struct TZipCloser {
  void operator()(zip_t* AZip) const { zip_discard(AZip); }
};

}  // namespace

std::vector<std::string> ClientLogFiles(const std::string& ALogsFolder) {
  const fs::path folder(ALogsFolder);
  std::vector<std::string> paths;
  if (!Exists(folder)) return paths;
  const std::string desk(kDeskLog);
  for (const char* relative :
       {"ks.log", "ks.bak", "Waic/waic.log", "Waic/waic.bak"}) {
    if (Exists(folder / relative)) paths.push_back((folder / relative).string());
  }
  for (const std::string& name : {desk + ".log", desk + ".bak"}) {
    if (Exists(folder / name)) paths.push_back((folder / name).string());
  }
  for (const char* extension : {".log", ".bak"}) {
    for (const std::string& name : SessionLogs(folder, extension)) {
      // The console's own files are taken above.
      if (name != desk + extension) paths.push_back((folder / name).string());
    }
  }
  return paths;
}

TClientLogZip ZipClientLogs(const std::string& ALogsFolder, std::size_t AMaxEntry) {
  TClientLogZip result;
  zip_error_t error;
  zip_error_init(&error);
  // The buffer starts empty; zip_close writes the finished archive into it.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) {
    result.Complete = false;
    result.Errors.push_back(zip_error_strerror(&error));
    zip_error_fini(&error);
    return result;
  }
  // Kept past zip_close, whose archive it then holds.
  zip_source_keep(buffer);
  std::unique_ptr<zip_t, TZipCloser> archive(zip_open_from_source(buffer, ZIP_TRUNCATE, &error));
  if (!archive) {
    result.Complete = false;
    result.Errors.push_back(zip_error_strerror(&error));
    zip_error_fini(&error);
    zip_source_free(buffer);
    return result;
  }
  // The entries' contents must live until the archive is written.
  std::vector<std::unique_ptr<std::string>> contents;
  int added = 0;
  for (const std::string& path : ClientLogFiles(ALogsFolder)) {
    const std::string name = fs::path(path).filename().string();
    std::string why;
    auto content = platform::ReadRegularFile(path, AMaxEntry, why);
    if (!content) {
      result.Complete = false;
      result.Errors.push_back(name + ": " + why);
      continue;
    }
    contents.push_back(std::make_unique<std::string>(std::move(*content)));
    // Freeing is off (0), so libzip does not own the bytes. Each string sits behind its own
    // unique_ptr, so its data pointer stays put when the vector grows, including short strings
    // whose data would move with the string.
    zip_source_t* source = zip_source_buffer(archive.get(), contents.back()->data(), contents.back()->size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // When zip_file_add fails, the source still belongs to the caller and has to be freed here.
      if (source != nullptr) zip_source_free(source);
      result.Complete = false;
      result.Errors.push_back(name + ": " + zip_strerror(archive.get()));
      continue;
    }
    // Level 9 is deflate's strongest setting; a failure here only leaves the entry's default
    // compression.
    zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    ++added;
  }
  if (added == 0) {
    // Nothing to pack: no archive at all (libzip writes none for no entries).
    zip_source_free(buffer);
    zip_error_fini(&error);
    return result;
  }
  // When zip_close fails, the handle is still owned by the unique_ptr, so the deleter discards it
  // on return.
  if (zip_close(archive.get()) != 0) {
    result.Complete = false;
    result.Errors.push_back(zip_strerror(archive.get()));
    zip_source_free(buffer);
    return result;
  }
  // Once zip_close succeeds, the handle is gone; releasing it keeps the deleter from discarding a
  // freed archive.
  archive.release();  // closed: zip_close freed it
  zip_stat_t info;
  // The stat gives the finished size. The source has to be opened before it can be read from the
  // start.
  if (zip_source_stat(buffer, &info) == 0 && zip_source_open(buffer) == 0) {
    result.Archive.resize(static_cast<std::size_t>(info.size));
    const zip_int64_t got = zip_source_read(buffer, result.Archive.data(), info.size);
    // A short read leaves no partial archive: the bytes are cleared.
    if (got != static_cast<zip_int64_t>(info.size)) {
      result.Archive.clear();
      result.Complete = false;
      result.Errors.push_back("the archive could not be read back");
    }
    zip_source_close(buffer);
  } else {
    result.Complete = false;
    result.Errors.push_back("the archive could not be read back");
  }
  // Drops the reference taken by zip_source_keep, which frees the buffer.
  zip_source_free(buffer);
  zip_error_fini(&error);
  return result;
}

}  // namespace kestrum
