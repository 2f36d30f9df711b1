/*
 * Keeps a folder of banner pictures in step with the server's banner list. A folder scan finds
 * files named by a banner id plus ".png"; Init takes the usable ones as the starting list, and
 * LoadFromXML deletes pictures that are not listed, downloads missing ones and replaces the list.
 * The list, its index and the update time are guarded by _cs, while FUpdateLock keeps each list
 * update whole; downloads run without _cs held, so readers of the list are not blocked during
 * them.
 */
#include "service/serverlink/banner_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "common/banner_id.h"
#include "common/logger.h"
#include "common/server_uri.h"
#include "common/url_encoding.h"
#include "common/utils.h"
#include "platform/files.h"

namespace kestrum {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPictureExtension = ".png";

}  // namespace

TBannerCache::TBannerCache(TBannerCacheContext AContext) : FContext(std::move(AContext)) {}

// A file whose name is not exactly the name BannerFileName gives its id is not used, and
// LoadFromXML deletes it.
bool TBannerCache::TPicture::Usable() const { return FileName == BannerFileName(Id); }

std::vector<TBannerCache::TPicture> TBannerCache::ScanFolder() const {
  std::vector<TPicture> pictures;
  std::error_code error;
  // An error ends the scan quietly; a missing folder gives an empty list.
  for (fs::directory_iterator it(FContext.Folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // The name must be longer than the extension, so a file named just ".png" is skipped.
    if (name.size() <= kPictureExtension.size() || !name.ends_with(kPictureExtension)) continue;
    if (!it->is_regular_file(error)) continue;
    const std::string id = LowerCase(name.substr(0, name.size() - kPictureExtension.size()));
    if (IsBannerId(id)) pictures.push_back({id, name});
  }
  return pictures;
}

void TBannerCache::Init() {
  std::vector<std::string> ids;
  for (const TPicture& picture : ScanFolder()) {
    if (picture.Usable()) ids.push_back(picture.Id);
  }
  std::lock_guard lock(_cs);
  FBanners = std::move(ids);
  FBannersUpdateTime = "1";
  FCurrentIndex = 0;
}

bool TBannerCache::Download(const std::string& AId) const {
  TLogger::Fine("Load banner from server with id " + AId);
  try {
    THttpRequest request;
    // Without a ServerURI function an empty server text is passed to ServletUrl; the id is
    // URL-encoded.
    request.Url = ServletUrl(FContext.ServerURI ? FContext.ServerURI() : std::string(), "get_banner") +
                  "?id=" + EncodeUrlPart(AId);
    request.ConnectTimeoutMs = kConnectTimeoutMs;
    request.ReadTimeoutMs = kReadTimeoutMs;
    request.MaxAnswerSize = kMaxPictureSize;
    request.Cancelled = FContext.Cancelled;
    // A Send function, when set, takes the place of the real HTTP request.
    const THttpResponse response = FContext.Send ? FContext.Send(request) : SendHttpRequest(request);
    if (response.Body.empty()) throw std::runtime_error("the server sent no picture");
    // Whole or not at all: a picture is renamed into place only once it is all there.
    const std::string path = FContext.Folder + BannerFileName(AId);
    platform::ReplaceFileAtomically(path, response.Body, ".banner-");
    // Readable by every account; only the owner may write.
    fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
    return true;
  } catch (const std::exception& e) {
    TLogger::Info(std::string("Can not load banner. Reason: ") + e.what());
  }
  return false;
}

void TBannerCache::LoadFromXML(const pugi::xml_node& ABanners) {
  TLogger::Fine("Update banner list");
  std::lock_guard update(FUpdateLock);
  const std::string updateTime = ABanners.attribute("banner_update_time").value();
  std::vector<std::string> banners;
  std::string listed;
  // Duplicates are dropped, keeping the first occurrence; a refused id is logged cut to 128
  // characters.
  for (const pugi::xml_node& banner : ABanners.children("banner")) {
    const std::string id = LowerCase(banner.attribute("id").value());
    if (!IsBannerId(id)) {
      TLogger::Info(fmt::format("Banner id \"{}\" refused: it is not a plain file name", id.substr(0, 128)));
      continue;
    }
    if (std::find(banners.begin(), banners.end(), id) != banners.end()) continue;
    banners.push_back(id);
    listed += id + "\n";
  }
  TLogger::Fine("Banner list:\n\r" + listed);

  bool changed = false;
  std::vector<std::string> present;
  // Every picture that is unusable or not listed is deleted; changed is set only when the removal
  // succeeds.
  for (const TPicture& picture : ScanFolder()) {
    if (picture.Usable() && std::find(banners.begin(), banners.end(), picture.Id) != banners.end()) {
      present.push_back(picture.Id);
      continue;
    }
    std::error_code error;
    if (fs::remove(FContext.Folder + picture.FileName, error)) changed = true;
  }
  bool complete = true;
  for (const std::string& id : banners) {
    if (std::find(present.begin(), present.end(), id) != present.end()) continue;
    // Root's, readable by StationDesk's account.
    fs::create_directories(FContext.Folder);
    // The folder is created and its permissions are reset before each download.
    fs::permissions(FContext.Folder, fs::perms(0755), fs::perm_options::replace);
    if (Download(id)) {
      changed = true;
    } else {
      complete = false;
    }
  }
  {
    std::lock_guard lock(_cs);
    // A list with the same ids in a different order also counts as a change.
    if (FBanners != banners) changed = true;
    FBanners = std::move(banners);
    FCurrentIndex = 0;
    // A picture missing is asked for again with the server's next list.
    if (complete) FBannersUpdateTime = updateTime;
  }
  // The callback runs after _cs is released.
  if (changed && FContext.BannersChanged) FContext.BannersChanged();
}

void TBannerCache::SaveToXML(pugi::xml_node AParent) const {
  std::lock_guard lock(_cs);
  for (const std::string& id : FBanners) AParent.append_child("banner").append_attribute("id") = id.c_str();
}

std::string TBannerCache::BannersXml() const {
  pugi::xml_document document;
  SaveToXML(document.append_child("banners"));
  std::ostringstream out;
  // Raw output with no declaration gives one line of XML text.
  document.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return out.str();
}

std::string TBannerCache::BannersUpdateTime() const {
  std::lock_guard lock(_cs);
  return FBannersUpdateTime;
}

std::vector<std::string> TBannerCache::Banners() const {
  std::lock_guard lock(_cs);
  return FBanners;
}

}  // namespace kestrum
