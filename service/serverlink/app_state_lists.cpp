// The application lists of the station state: the catalogue and its split into
// forbidden and observed applications for the console and for each session, and
// the saved copy "guard.data" that the next start begins with.
#include "service/serverlink/app_state.h"

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "common/crypto.h"
#include "common/logger.h"
#include "common/settings.h"
#include "common/utils.h"
#include "common/xml_input.h"
#include "platform/files.h"
#include "service/control/locker.h"
#include "service/sessions/user_session.h"

namespace kestrum {

// ---------------------------------------------------------------------------
// Application lists

void TApplicationState::ApplyApplicationLists(const pugi::xml_node& AControlState) {
  // Collects the text written to "guard.data"; it stays empty only on the early return.
  std::string text;
  // When an answer carries both elements, "apps" is used and "applications" is ignored.
  if (const pugi::xml_node apps = AControlState.child("apps")) {
    ProcessApps(apps);
    const pugi::xml_node restrict = apps.child("restrict");
    std::string appCache;
    {
      // The catalogue text is copied under the field lock so that the lock is not held while the
      // file is written.
      std::lock_guard lock(FFieldsLock);
      appCache = _currentAppCache;
    }
    // ProcessApps has already run, so this is the catalogue just received, or the previous one
    // when the answer had no "app_cache"; either way the saved file holds a whole catalogue.
    text = "<apps>" + appCache + (restrict ? NodeXml(restrict) : std::string()) + "</apps>";
  } else if (const pugi::xml_node applications = AControlState.child("applications")) {
    ProcessApplications(applications);
    // The older format is saved as received.
    text = NodeXml(applications);
  } else {
    // Neither list: the lists in memory and the saved file stay as they are.
    return;
  }
  // SaveApplicationList logs its errors and does not raise, so the lists in memory stand even when
  // the disk write fails.
  SaveApplicationList(text);
}

// Puts each catalogue item into exactly one output, in catalogue order; the outputs are appended
// to, not cleared.
void TApplicationState::FillLists(const TProcessTemplateList& ACatalogue,
                                  const std::function<bool(std::int32_t AId)>& AIsForbidden,
                                  TProcessTemplateList& AForbidden, TProcessTemplateList& AObserved) {
  for (const TProcessTemplate& item : ACatalogue) {
    (AIsForbidden(item.FId) ? AForbidden : AObserved).push_back(item);
  }
}

void TApplicationState::ProcessApps(const pugi::xml_node& ANode) {
  // The lock is recursive because LoadSavedApplicationList calls this while holding it.
  std::lock_guard apply(FApplyLock);
  // Everything is read before anything changes, so a malformed element leaves the
  // lists as they were.
  std::optional<TProcessTemplateList> catalogue;
  std::string catalogueXml;
  std::string modifyTime;
  // Without "app_cache" the stored catalogue is kept and only the forbidden ids change the split.
  if (const pugi::xml_node appCache = ANode.child("app_cache")) {
    TProcessTemplateList loaded;
    for (const pugi::xml_node application : appCache.children("application")) {
      TProcessTemplate item;
      // LoadFromXML may raise here, before any member has been assigned.
      item.LoadFromXML(application);
      loaded.push_back(std::move(item));
    }
    catalogue = std::move(loaded);
    catalogueXml = NodeXml(appCache);
    modifyTime = appCache.attribute("modifytime").value();
  }
  std::set<std::string> forbiddenIds;
  // Ids stay text and are compared with std::to_string of each template id: " 12 " trims to "12"
  // and matches id 12, but "012" matches nothing.
  for (const pugi::xml_node id : ANode.child("restrict").children("id")) forbiddenIds.insert(Trim(id.text().get()));

  TProcessTemplateList forbidden;
  TProcessTemplateList observed;
  {
    std::lock_guard lock(FFieldsLock);
    if (catalogue) {
      FAppCache = std::move(*catalogue);
      _currentAppCache = std::move(catalogueXml);
      FAppCacheUpdateTime = std::move(modifyTime);
    }
    // Split under the field lock so the catalogue cannot be replaced halfway through.
    FillLists(
        FAppCache, [&](std::int32_t AId) { return forbiddenIds.count(std::to_string(AId)) > 0; }, forbidden,
        observed);
  }
  // Handed over after the field lock is released, so that lock is never held across the call out.
  FLMData->SetServerLists(std::move(forbidden), std::move(observed));
}

// Each child element carries its own "restrict" attribute and only the exact value "yes" forbids;
// the catalogue is not touched.
void TApplicationState::ProcessApplications(const pugi::xml_node& ANode) {
  std::lock_guard apply(FApplyLock);
  TProcessTemplateList forbidden;
  TProcessTemplateList observed;
  for (const pugi::xml_node application : ANode.children()) {
    if (application.type() != pugi::node_element) continue;
    TProcessTemplate item;
    item.LoadFromXML(application);
    (std::string_view(application.attribute("restrict").value()) == "yes" ? forbidden : observed)
        .push_back(std::move(item));
  }
  FLMData->SetServerLists(std::move(forbidden), std::move(observed));
}

void TApplicationState::ProcessAppCtrlStates(const pugi::xml_node& ANode) {
  std::lock_guard apply(FApplyLock);
  // Without a sessions list the whole section is ignored.
  if (FContext.Sessions == nullptr) return;
  struct TAppCtrlState {
    std::string Hostname;
    std::int32_t SessionId = -1;
    std::set<std::int32_t> Ids;
  };
  // The whole section is read first: one bad id changes no session.
  std::vector<TAppCtrlState> states;
  for (const pugi::xml_node item : ANode.children("app_ctrl_state")) {
    TAppCtrlState state;
    state.Hostname = item.attribute("hostname").value();
    // A missing or non-numeric session id becomes -1, so the hostname is used instead.
    state.SessionId = TryStrToInt(Trim(item.attribute("session_id").value())).value_or(-1);
    for (const pugi::xml_node id : item.child("restrict").children()) {
      if (id.type() != pugi::node_element) continue;
      const std::optional<std::int32_t> value = TryStrToInt(Trim(id.text().get()));
      // Raising during the read pass leaves every session unchanged.
      if (!value) throw EStatePacketError("an application id is not a whole number");
      state.Ids.insert(*value);
    }
    states.push_back(std::move(state));
  }

  for (const TAppCtrlState& state : states) {
    // A positive session id wins over the hostname; an entry with neither is skipped.
    if (state.Hostname.empty() && state.SessionId <= 0) continue;
    const TUserSessionPtr session = state.SessionId > 0
                                        ? FContext.Sessions->GetUserSessionBySessionId(
                                              static_cast<std::uint32_t>(state.SessionId))
                                        : FContext.Sessions->GetUserSessionByHostname(state.Hostname);
    if (!session) continue;
    TProcessTemplateList forbidden;
    TProcessTemplateList observed;
    {
      std::lock_guard lock(FFieldsLock);
      // The split is made against the console's catalogue; restricted ids absent from it have no
      // effect.
      FillLists(
          FAppCache, [&](std::int32_t AId) { return state.Ids.count(AId) > 0; }, forbidden, observed);
    }
    session->LMData().SetServerLists(std::move(forbidden), std::move(observed));
  }
}

// Each child element names a session by its "hostname" attribute and gives the lock status as its
// text; without a sessions list every entry is logged as having no session.
void TApplicationState::ProcessLockStates(const pugi::xml_node& ANode) {
  std::lock_guard apply(FApplyLock);
  for (const pugi::xml_node item : ANode.children()) {
    if (item.type() != pugi::node_element) continue;
    const std::string hostname = item.attribute("hostname").value();
    const std::string text = item.text().get();
    const TLockedStatus status = LockedStatusFromText(text);
    const TUserSessionPtr session =
        FContext.Sessions != nullptr ? FContext.Sessions->GetUserSessionByHostname(hostname) : nullptr;
    if (session) {
      TLogger::Fine(fmt::format("Set lock status for {} to {}", hostname, text));
      session->Locker().SetLocked(status);
    } else {
      TLogger::Fine("Empty user session for " + hostname);
    }
  }
}

void TApplicationState::InitSessionData(TLicenseManagerData& AData) const {
  TProcessTemplateList catalogue;
  {
    std::lock_guard lock(FFieldsLock);
    // Copied under the lock so that InitFromAppState runs without holding it.
    catalogue = FAppCache;
  }
  AData.InitFromAppState(catalogue);
}

std::vector<std::int32_t> TApplicationState::AppCacheIds() const {
  std::lock_guard lock(FFieldsLock);
  std::vector<std::int32_t> ids;
  for (const TProcessTemplate& item : FAppCache) ids.push_back(item.FId);
  return ids;
}

// ---------------------------------------------------------------------------
// The saved application list

std::string TApplicationState::SavedListFileName() const {
  // The folder is joined without a separator, so DataFolder must end with one.
  const std::string folder = FContext.DataFolder.empty() ? GetDataFolder() : FContext.DataFolder;
  return folder + std::string(kSavedListFileName);
}

TBytes TApplicationState::SavedListKey() const {
  // The key is the base64-decoded password hash; a length that is not a multiple of four, or a
  // failed decode, leaves it empty and raises below.
  const std::string hash = Trim(FContext.Settings->PasswordHash());
  TBytes key;
  if (!hash.empty() && hash.size() % 4 == 0) {
    try {
      key = TBase64::DecodeBase64(hash);
    } catch (const EBase64Error&) {
      key.clear();
    }
  }
  // Without the station secret the list would be stored under the public default key.
  if (key.empty()) throw EStatePacketError("the station has no usable password hash");
  return key;
}

void TApplicationState::SaveApplicationList(const std::string& AText) {
  try {
    TBytes key = SavedListKey();
    const TBytes cipher = TCrypto::Encrypt(ToBytes(AText), key);
    Wipe(key);
    // The file is replaced whole, so a reader sees either the old list or the new one.
    platform::ReplaceFileAtomically(SavedListFileName(), cipher, "gdt");
  } catch (const std::exception& e) {
    TLogger::Severe(std::string("Error writing application list to disk ") + e.what());
  }
}

bool TApplicationState::LoadSavedApplicationList() {
  // Held across the read and the apply, so no control state is applied halfway through the
  // restore.
  std::lock_guard apply(FApplyLock);
  TLogger::Fine("We are reading saved list");
  try {
    const std::string fileName = SavedListFileName();
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw EStatePacketError("Can not open " + fileName);
    TBytes cipher;
    char buffer[65536];
    // Reads 64 KiB chunks, the last one partial; the size limit is checked after each chunk, so at
    // most one chunk beyond the limit is read.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      cipher.insert(cipher.end(), buffer, buffer + in.gcount());
      if (cipher.size() > kMaxAnswerSize) throw EStatePacketError("The saved list is too large");
    }
    TBytes key = SavedListKey();
    const TBytes plain = TCrypto::Decrypt(cipher, key);
    Wipe(key);
    const std::string text = BytesToString(plain);
    // Bytes that are not UTF-8 text are refused before they reach the XML parser.
    if (!IsValidUtf8(text)) throw EStatePacketError("The saved list is not UTF-8 text");
    TLogger::Finest(text);

    pugi::xml_document doc;
    const TXmlLoadResult parsed = LoadOutsideXml(doc, text);
    if (!parsed) throw EStatePacketError("The saved list is not XML: " + parsed.Description);
    const pugi::xml_node root = doc.document_element();
    const std::string_view rootName = root.name();
    // The root names the two forms ApplyApplicationLists writes: an "apps" wrapper or the
    // "applications" element as received.
    if (rootName == "applications") {
      ProcessApplications(root);
    } else if (rootName == "apps") {
      ProcessApps(root);
    } else {
      throw EStatePacketError("The saved list has an unknown root element");
    }
    return true;
  } catch (const std::exception& e) {
    // Any failure, including one raised by ProcessApps, ends here; ProcessApps reads everything
    // before changing anything, so the lists stay as they were.
    TLogger::Info(std::string("Error loading a list of saved applications ") + e.what());
    return false;
  }
}

}  // namespace kestrum
