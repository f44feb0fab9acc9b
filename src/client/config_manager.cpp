/*
 * Serves the management calls of a client: it looks up proxies and visitors, changes their records
 * in the store, and reads, writes and reloads the config file. A store change holds
 * svr_->reloadMu_ from the step through the reload to the re-read of the record; changeStored and
 * deleteStored take the lock and mutate requires it. Both kinds of record share the same
 * templates, told apart by ProxyRecords and VisitorRecords. Writing the file does not apply it:
 * that takes a call of ReloadFromFile.
 */
#include "client/config_manager.h"
#include "base/mutex.h"

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "client/service.h"
#include "pkg/config/file.h"
#include "pkg/config/load.h"
#include "pkg/config/v1/validation/validation.h"
#include "pkg/util/log/log.h"

namespace qev::client {

namespace v1 = config::v1;
using configmgmt::ErrApplyConfig;
using configmgmt::ErrConflict;
using configmgmt::ErrInvalidArgument;
using configmgmt::ErrNotFound;
using configmgmt::ErrStoreDisabled;
using configmgmt::KindError;

namespace {

// Passes both errors on besides their joined text, so that a caller can match the kind as well as
// the cause.
base::Error wrapKind(const base::Error& kind, const base::Error& cause) {
  return base::WrapAllWithText(kind.Text() + ": " + cause.Text(), {kind, cause});
}

base::Error storeDisabled() {
  return KindError(ErrStoreDisabled, "store API is disabled");
}

// The checks of a record before it enters the store: a completed copy must validate.
template <class Ptr, class Validate>
base::Error validateForStore(const Ptr& cfg, std::string_view word, Validate validate) {
  base::Error err;
  if (!cfg) {
    err = base::Errorf("invalid %s config", word);
  } else if (auto clone = cfg->Clone(); !clone) {
    // A record whose Clone gives null is refused just like a null record.
    err = base::Errorf("invalid %s config", word);
  } else {
    // Only the copy is completed. The validator sees the completed record, while the caller's own
    // goes into the store without the completion done here.
    clone->Complete();
    err = validate(*clone);
  }
  if (!err) return {};
  return base::WrapAllWithText(base::Sprintf("%v: validation error: %v", ErrInvalidArgument, err),
                               {ErrInvalidArgument, err});
}

// The file that a write replaces: the target of a symbolic link, else the path itself.
std::string writeTarget(const std::string& path) {
  // A query that fails, as for a path that does not exist, makes is_symlink false, and the path
  // itself is used. For a link the target is needed, since replacing the link's own path would
  // leave a plain file in its place. weakly_canonical also accepts a target that does not exist
  // yet.
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

}  // namespace

// Copies the pointer under the lock, so the source stays alive for the caller even if the service
// drops it meanwhile. Code that already holds reloadMu_ must read storeSource_ directly, as mutate
// and changeStored do, because this would lock it a second time.
std::shared_ptr<config::source::StoreSource> serviceConfigManager::store() {
  base::MutexLock lock(svr_->reloadMu_);
  return svr_->storeSource_;
}

bool serviceConfigManager::StoreEnabled() {
  return store() != nullptr;
}

// Without a current control the list is empty; the caller cannot tell that from a control with no
// proxies.
std::vector<proxy::WorkingStatus> serviceConfigManager::GetProxyStatus() {
  ControlPtr ctl = svr_->currentControl();
  if (!ctl) return {};
  return ctl->proxyManager()->GetAllProxyStatus();
}

// The service's own status comes first and the store second, so a proxy it reports is found even
// with the store disabled. Null means that neither knows the name.
configmgmt::StoredProxy serviceConfigManager::GetProxyConfig(const std::string& name) {
  if (auto status = svr_->getProxyStatus(name)) return status->Cfg;
  if (auto s = store()) return s->GetProxy(name);
  return nullptr;
}

configmgmt::StoredVisitor serviceConfigManager::GetVisitorConfig(const std::string& name) {
  if (auto cfg = svr_->getVisitorCfg(name)) return cfg;
  if (auto s = store()) return s->GetVisitor(name);
  return nullptr;
}

bool serviceConfigManager::IsStoreProxyEnabled(const std::string& name) {
  if (name.empty()) return false;
  auto s = store();
  if (!s) return false;
  auto cfg = s->GetProxy(name);
  // An Enabled that was never set counts as true; a name missing from the store counts as false.
  return cfg && cfg->GetBaseConfig()->Enabled.value_or(true);
}

base::Error serviceConfigManager::mutate(
    const std::function<base::Error(config::source::StoreSource&)>& step) {
  // The caller holds the reload lock, from before the step to after its re-read of the record.
  svr_->reloadMu_.AssertHeld();
  // A step that fails returns before the reload and keeps its own error. When the reload fails,
  // the step has already run, and the error is marked ErrApplyConfig to tell the two apart.
  if (!svr_->storeSource_) return storeDisabled();
  if (base::Error err = step(*svr_->storeSource_)) return err;
  if (base::Error err = svr_->reloadConfigFromSourcesLocked()) {
    return base::WrapAllWithText(
        base::Sprintf("%v: failed to apply config: %v", ErrApplyConfig, err),
        {ErrApplyConfig, err});
  }
  return {};
}

namespace {

// What the store operations of one kind of record differ in.
struct ProxyRecords {
  using Ptr = configmgmt::ProxyPtr;
  using Stored = configmgmt::StoredProxy;
  static constexpr std::string_view kWord = "proxy";
  static constexpr auto Validate = v1::validation::ValidateProxyConfigurerForClient;
  // These are pointers to members, called as (s.*Records::Add)(cfg). VisitorRecords must offer the
  // same names, since the templates below use them for either kind.
  static constexpr auto Add = &config::source::StoreSource::AddProxy;
  static constexpr auto Update = &config::source::StoreSource::UpdateProxy;
  static constexpr auto Remove = &config::source::StoreSource::RemoveProxy;
  static constexpr auto Get = &config::source::StoreSource::GetProxy;
  static constexpr auto GetAll = &config::source::StoreSource::GetAllProxies;
};

struct VisitorRecords {
  using Ptr = configmgmt::VisitorPtr;
  using Stored = configmgmt::StoredVisitor;
  static constexpr std::string_view kWord = "visitor";
  static constexpr auto Validate = v1::validation::ValidateVisitorConfigurer;
  static constexpr auto Add = &config::source::StoreSource::AddVisitor;
  static constexpr auto Update = &config::source::StoreSource::UpdateVisitor;
  static constexpr auto Remove = &config::source::StoreSource::RemoveVisitor;
  static constexpr auto Get = &config::source::StoreSource::GetVisitor;
  static constexpr auto GetAll = &config::source::StoreSource::GetAllVisitors;
};

// Gives a kind only to the one store error that `sentinel` names. Any other result is returned
// unchanged, so an unexpected failure is not reported as a conflict or a missing record.
base::Error mapStoreError(const base::Error& err, const base::Error& sentinel,
                          const base::Error& kind) {
  if (base::Is(err, sentinel)) return wrapKind(kind, err);
  return err;
}

base::Error nameRequired(std::string_view word) {
  return KindError(ErrInvalidArgument, base::Sprintf("%s name is required", word));
}

}  // namespace

template <class Records>
configmgmt::Result<std::vector<typename Records::Stored>> serviceConfigManager::listStored() {
  auto s = store();
  if (!s) return {{}, storeDisabled()};
  // The lock is already released here; the shared pointer `s` keeps the source alive during the
  // call.
  return {((*s).*Records::GetAll)(), {}};
}

template <class Records>
configmgmt::Result<typename Records::Stored> serviceConfigManager::getStored(
    const std::string& name) {
  // The name is checked before the store, so an empty name is an invalid argument even when the
  // store is disabled.
  if (name.empty()) return {nullptr, nameRequired(Records::kWord)};
  auto s = store();
  if (!s) return {nullptr, storeDisabled()};
  auto cfg = ((*s).*Records::Get)(name);
  if (!cfg) return {nullptr, KindError(ErrNotFound, base::Sprintf("%s %q", Records::kWord, name))};
  return {cfg, {}};
}

template <class Records>
configmgmt::Result<typename Records::Ptr> serviceConfigManager::changeStored(
    const std::string& name, const std::function<base::Error(config::source::StoreSource&)>& step,
    std::string_view done) {
  // Held to the end of the method, so no other change made under this lock comes between the step,
  // the reload and the re-read, and the record returned is the one this call left in the store.
  base::MutexLock lock(svr_->reloadMu_);
  if (base::Error err = mutate(step)) return {nullptr, err};
  // Read after the reload, so the result is what the store holds now and not what the caller
  // passed in. A record that is gone by then is an ErrApplyConfig failure, not ErrNotFound.
  auto stored = svr_->storeSource_ ? ((*svr_->storeSource_).*Records::Get)(name) : nullptr;
  if (!stored) {
    return {nullptr,
            KindError(ErrApplyConfig, base::Sprintf("%s %q not found in store after mutation",
                                                    Records::kWord, name))};
  }
  util::log::Infof("store: %s %s %q", done, Records::kWord, name);
  // The caller gets a copy, so altering it does not touch the record the store handed out.
  return {stored->Clone(), {}};
}

template <class Records>
configmgmt::Result<typename Records::Ptr> serviceConfigManager::createStored(
    typename Records::Ptr cfg) {
  if (base::Error err = validateForStore(cfg, Records::kWord, Records::Validate)) {
    return {nullptr, err};
  }
  // Reading the name is possible only after the validation, which has refused a null cfg.
  std::string name = cfg->GetBaseConfig()->Name;
  return changeStored<Records>(
      name,
      [&](config::source::StoreSource& s) {
        // The lambda refers to locals of this method. That holds because changeStored runs it
        // before returning and does not keep it.
        return mapStoreError((s.*Records::Add)(cfg), config::source::ErrEntryExists, ErrConflict);
      },
      "created");
}

template <class Records>
configmgmt::Result<typename Records::Ptr> serviceConfigManager::updateStored(
    const std::string& name, typename Records::Ptr cfg) {
  std::string_view word = Records::kWord;
  if (name.empty()) return {nullptr, nameRequired(word)};
  // Must come before the name comparison, which dereferences cfg.
  if (!cfg) {
    return {nullptr, KindError(ErrInvalidArgument,
                               base::Sprintf("invalid %s config: type is required", word))};
  }
  // An update cannot rename a record: a call for "web" with a body named "api" is refused before
  // the store is touched.
  if (cfg->GetBaseConfig()->Name != name) {
    return {nullptr, KindError(ErrInvalidArgument,
                               base::Sprintf("%s name in URL must match name in body", word))};
  }
  // Validation runs before changeStored takes the reload lock, so a bad record neither waits for a
  // reload nor causes one.
  if (base::Error err = validateForStore(cfg, word, Records::Validate)) return {nullptr, err};
  return changeStored<Records>(
      name,
      [&](config::source::StoreSource& s) {
        // An update does not create: a name the store lacks comes back as ErrNotFound, where
        // createStored maps an existing one to ErrConflict.
        return mapStoreError((s.*Records::Update)(cfg), config::source::ErrEntryNotFound,
                             ErrNotFound);
      },
      "updated");
}

template <class Records>
base::Error serviceConfigManager::deleteStored(const std::string& name) {
  if (name.empty()) return nameRequired(Records::kWord);
  // Takes the lock and calls mutate itself instead of going through changeStored, whose re-read
  // would report the deleted record as an error.
  base::MutexLock lock(svr_->reloadMu_);
  base::Error err = mutate([&](config::source::StoreSource& s) {
    return mapStoreError((s.*Records::Remove)(name), config::source::ErrEntryNotFound, ErrNotFound);
  });
  if (err) return err;
  util::log::Infof("store: deleted %s %q", Records::kWord, name);
  return {};
}

// This and the store calls after it only choose the kind of record. The templates are defined in
// this source file, so these uses are also what instantiates them.
configmgmt::Result<std::vector<configmgmt::StoredProxy>> serviceConfigManager::ListStoreProxies() {
  return listStored<ProxyRecords>();
}

configmgmt::Result<std::vector<configmgmt::StoredVisitor>>
serviceConfigManager::ListStoreVisitors() {
  return listStored<VisitorRecords>();
}

configmgmt::Result<configmgmt::StoredProxy> serviceConfigManager::GetStoreProxy(
    const std::string& name) {
  return getStored<ProxyRecords>(name);
}

configmgmt::Result<configmgmt::StoredVisitor> serviceConfigManager::GetStoreVisitor(
    const std::string& name) {
  return getStored<VisitorRecords>(name);
}

configmgmt::Result<configmgmt::ProxyPtr> serviceConfigManager::CreateStoreProxy(
    configmgmt::ProxyPtr cfg) {
  return createStored<ProxyRecords>(std::move(cfg));
}

configmgmt::Result<configmgmt::VisitorPtr> serviceConfigManager::CreateStoreVisitor(
    configmgmt::VisitorPtr cfg) {
  return createStored<VisitorRecords>(std::move(cfg));
}

configmgmt::Result<configmgmt::ProxyPtr> serviceConfigManager::UpdateStoreProxy(
    const std::string& name, configmgmt::ProxyPtr cfg) {
  return updateStored<ProxyRecords>(name, std::move(cfg));
}

configmgmt::Result<configmgmt::VisitorPtr> serviceConfigManager::UpdateStoreVisitor(
    const std::string& name, configmgmt::VisitorPtr cfg) {
  return updateStored<VisitorRecords>(name, std::move(cfg));
}

base::Error serviceConfigManager::DeleteStoreProxy(const std::string& name) {
  return deleteStored<ProxyRecords>(name);
}

base::Error serviceConfigManager::DeleteStoreVisitor(const std::string& name) {
  return deleteStored<VisitorRecords>(name);
}

void serviceConfigManager::GracefulClose(base::Duration drain) {
  svr_->GracefulClose(drain);
}

configmgmt::Result<std::string> serviceConfigManager::ReadConfigFile() {
  if (svr_->configFilePath_.empty()) {
    return {{}, KindError(ErrInvalidArgument, "qevc has no config file path")};
  }
  base::ReadFileResult r = config::ReadConfigFile(svr_->configFilePath_);
  // A file that cannot be read gets the same kind as a missing path, with the cause kept in the
  // wrap.
  if (r.err) return {{}, wrapKind(ErrInvalidArgument, r.err)};
  return {std::move(r.data), {}};
}

// Loads, filters and validates before taking the reload lock, so a file that fails any of these
// leaves the running configuration as it was.
base::Error serviceConfigManager::ReloadFromFile(bool strict) {
  if (svr_->configFilePath_.empty()) {
    return KindError(ErrInvalidArgument, "qevc has no config file path");
  }
  auto [loaded, load_err] = config::LoadClientConfigResult(svr_->configFilePath_, strict);
  if (load_err) return wrapKind(ErrInvalidArgument, load_err);
  // The filtered lists serve the validation only; updateConfigSourceLocked is given the full lists
  // of the file.
  auto [proxies, visitors] =
      config::FilterClientConfigurers(loaded.Common.get(), loaded.Proxies, loaded.Visitors);
  // Completion comes before validation, the same order as in validateForStore, so that the checks
  // see completed records.
  config::CompleteProxyConfigurers(proxies);
  config::CompleteVisitorConfigurers(visitors);
  auto [warning, valid_err] = v1::validation::ValidateAllClientConfig(
      loaded.Common.get(), proxies, visitors, &svr_->unsafeFeatures_);
  (void)warning;
  if (valid_err) return wrapKind(ErrInvalidArgument, valid_err);

  // Declared outside the block because it is filled under the lock and run after its release. It
  // stays empty when there is no current control.
  std::function<void()> reloadPlugins;
  base::Error apply_err;
  {
    base::MutexLock lock(svr_->reloadMu_);
    if (ControlPtr ctl = svr_->currentControl()) {
      // Prepared before the new configuration is applied, under the same lock, so the current
      // proxy manager is asked before the update changes anything.
      reloadPlugins = ctl->proxyManager()->PreparePluginReload();
    }
    apply_err = svr_->updateConfigSourceLocked(loaded.Common, loaded.Proxies, loaded.Visitors);
  }
  // A failed update returns here, and the prepared plugin reload is dropped without being run.
  if (apply_err) return wrapKind(ErrApplyConfig, apply_err);
  // Runs without reloadMu_, so slow plugins do not hold up store calls or another reload.
  if (reloadPlugins) reloadPlugins();
  util::log::Infof("success reload conf");
  return {};
}

// Does not parse the content: a mistake in it shows only when ReloadFromFile loads the file.
base::Error serviceConfigManager::WriteConfigFile(const std::string& content) {
  if (content.empty()) return KindError(ErrInvalidArgument, "body can't be empty");
  const std::string& path = svr_->configFilePath_;
  if (path.empty()) {
    // No file to write: the error the file system gives for an empty name.
    return base::ReadFile(path).err;
  }
  // Lets one writer at a time resolve the link and replace the file. It is a lock apart from
  // reloadMu_, so a write does not wait for a running reload.
  base::MutexLock lock(writeMu_);
  base::ReplaceOptions options;
  options.in_place_when_folder_refuses = true;
  options.keep_mode = true;
  return base::WriteFileReplacing(writeTarget(path), content, options).err;
}

}  // namespace qev::client
