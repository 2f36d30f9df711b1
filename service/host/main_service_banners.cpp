// The lab server's banners: kept in the data folder's "Banners", listed for the
// UI modules, updated from the control state.
#include "common/logger.h"
#include "common/utils.h"
#include "service/host/main_service.h"

namespace kestrum {

void TMainService::CreateBannerCache(TUIModuleConnectorContext& AConnector) {
  TBannerCacheContext context;
  context.Folder = GetDataFolder() + "Banners/";
  context.ServerURI = [this] { return FSettings->ServerURI(); };
  context.BannersChanged = [this] {
    if (FUIModuleConnector) FUIModuleConnector->DoCommandSendBanners();
  };
  FBannerCache = std::make_unique<TBannerCache>(std::move(context));
  FBannerCache->Init();
  AConnector.BannersXml = [this] { return FBannerCache->BannersXml(); };
}

void TMainService::ConnectBannerCache(TApplicationStateContext& AState) {
  AState.BannerUpdateTime = [this] { return FBannerCache->BannersUpdateTime(); };
  AState.LoadBanners = [this](const pugi::xml_node& ABanners) { FBannerCache->LoadFromXML(ABanners); };
}

}  // namespace kestrum
