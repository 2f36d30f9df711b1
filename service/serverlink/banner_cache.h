#pragma once
// The lab server's banner pictures for the lock screens: the list of ids from
// the control state, the pictures in the banner folder (root's, readable by
// StationDesk's account: nothing in them is secret), downloaded from the
// server's "get_banner" servlet. The service stores bytes and never decodes a
// picture; StationDesk does, under its own account.
//
// Downloads run outside the lock of the list: a UI module asking for the list
// meanwhile gets the old one at once. Updates run one at a time.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/http_client.h"

namespace kestrum {

struct TBannerCacheContext {
  // The banner folder, with a trailing slash ("<data folder>Banners/").
  std::string Folder;
  // The settings' server address (the servlets' base).
  std::function<std::string()> ServerURI;
  // The list changed: the UI modules are sent it. Empty: nobody is told.
  std::function<void()> BannersChanged;
  // The HTTP exchange. Empty: SendHttpRequest.
  std::function<THttpResponse(const THttpRequest&)> Send;
  // Asked during a download: true ends it (the service stops).
  std::function<bool()> Cancelled;
};

class TBannerCache {
 public:
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kReadTimeoutMs = 20000;
  static constexpr std::size_t kMaxPictureSize = 8u * 1024u * 1024u;

  explicit TBannerCache(TBannerCacheContext AContext);

  // The pictures already in the folder are the list; the update time is "1".
  void Init();
  // The server's "banners" element: pictures no longer listed are deleted,
  // missing ones downloaded, the UI modules told when anything changed. The
  // update time is taken only when every listed picture is there.
  void LoadFromXML(const pugi::xml_node& ABanners);
  // One "banner" element with attribute "id" per current id, in list order.
  void SaveToXML(pugi::xml_node AParent) const;
  // "<banners>…</banners>" for the UI modules.
  std::string BannersXml() const;
  std::string BannersUpdateTime() const;
  std::vector<std::string> Banners() const;

 private:
  // A picture file of the folder: its id, and whether its name is the id's own
  // file name (a name in other letters is no file StationDesk opens).
  struct TPicture {
    std::string Id;
    std::string FileName;
    bool Usable() const;
  };
  std::vector<TPicture> ScanFolder() const;
  bool Download(const std::string& AId) const;

  const TBannerCacheContext FContext;
  mutable std::mutex _cs;
  std::vector<std::string> FBanners;
  std::string FBannersUpdateTime = "0";
  int FCurrentIndex = 0;
  // One update at a time; never held by readers of the list.
  std::mutex FUpdateLock;
};

}  // namespace kestrum
