// The lab server's banners: kept in the data folder's "Banners", listed for the
// UI modules, updated from the control state.
#include <filesystem>
#include <system_error>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "service/host/main_service.h"

namespace kestrum {

namespace {

constexpr std::size_t kMaxLogoSize = 4u * 1024u * 1024u;

// The lock screen shows the data folder's logo.png when the lab sends no
// banners: the program's own logo goes there unless an administrator put one.
void InstallDefaultLogo() {
  const std::string target = GetDataFolder() + "logo.png";
  std::error_code error;
  if (std::filesystem::exists(target, error)) return;
  std::string why;
  const auto logo = platform::ReadRegularFile(platform::Folders::ProgramFolder() + "logo.png", kMaxLogoSize, why);
  if (!logo) {
    TLogger::Fine("No logo to put into the data folder: " + why);
    return;
  }
  try {
    platform::ReplaceFileAtomically(target, *logo, ".logo-");
    std::filesystem::permissions(target, std::filesystem::perms(0644), std::filesystem::perm_options::replace);
  } catch (const std::exception& e) {
    TLogger::Info(std::string("The logo could not be put into the data folder: ") + e.what());
  }
}

}  // namespace

void TMainService::CreateBannerCache(TUIModuleConnectorContext& AConnector) {
  TBannerCacheContext context;
  context.Folder = GetDataFolder() + "Banners/";
  context.ServerURI = [this] { return FSettings->ServerURI(); };
  context.BannersChanged = [this] {
    if (FUIModuleConnector) FUIModuleConnector->DoCommandSendBanners();
  };
  FBannerCache = std::make_unique<TBannerCache>(std::move(context));
  FBannerCache->Init();
  InstallDefaultLogo();
  AConnector.BannersXml = [this] { return FBannerCache->BannersXml(); };
}

void TMainService::ConnectBannerCache(TApplicationStateContext& AState) {
  AState.BannerUpdateTime = [this] { return FBannerCache->BannersUpdateTime(); };
  AState.LoadBanners = [this](const pugi::xml_node& ABanners) { FBannerCache->LoadFromXML(ABanners); };
}

}  // namespace kestrum
