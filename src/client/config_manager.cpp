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
    err = base::Errorf("invalid %s config", word);
  } else {
    clone->Complete();
    err = validate(*clone);
  }
  if (!err) return {};
  return base::WrapAllWithText(base::Sprintf("%v: validation error: %v", ErrInvalidArgument, err),
                               {ErrInvalidArgument, err});
}

// The file that a write replaces: the target of a symbolic link, else the path itself.
std::string writeTarget(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_symlink(path, ec)) return path;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : target.string();
}

}  // namespace

std::shared_ptr<config::source::StoreSource> serviceConfigManager::store() {
  base::MutexLock lock(svr_->reloadMu_);
  return svr_->storeSource_;
}

bool serviceConfigManager::StoreEnabled() {
  return store() != nullptr;
}

std::vector<proxy::WorkingStatus> serviceConfigManager::GetProxyStatus() {
  ControlPtr ctl = svr_->currentControl();
  if (!ctl) return {};
  return ctl->proxyManager()->GetAllProxyStatus();
}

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
  return cfg && cfg->GetBaseConfig()->Enabled.value_or(true);
}

configmgmt::Result<std::vector<configmgmt::StoredProxy>> serviceConfigManager::ListStoreProxies() {
  auto s = store();
  if (!s) return {{}, storeDisabled()};
  return {s->GetAllProxies(), {}};
}

configmgmt::Result<std::vector<configmgmt::StoredVisitor>>
serviceConfigManager::ListStoreVisitors() {
  auto s = store();
  if (!s) return {{}, storeDisabled()};
  return {s->GetAllVisitors(), {}};
}

configmgmt::Result<configmgmt::StoredProxy> serviceConfigManager::GetStoreProxy(
    const std::string& name) {
  if (name.empty()) return {nullptr, KindError(ErrInvalidArgument, "proxy name is required")};
  auto s = store();
  if (!s) return {nullptr, storeDisabled()};
  auto cfg = s->GetProxy(name);
  if (!cfg) return {nullptr, KindError(ErrNotFound, base::Sprintf("proxy %q", name))};
  return {cfg, {}};
}

configmgmt::Result<configmgmt::StoredVisitor> serviceConfigManager::GetStoreVisitor(
    const std::string& name) {
  if (name.empty()) return {nullptr, KindError(ErrInvalidArgument, "visitor name is required")};
  auto s = store();
  if (!s) return {nullptr, storeDisabled()};
  auto cfg = s->GetVisitor(name);
  if (!cfg) return {nullptr, KindError(ErrNotFound, base::Sprintf("visitor %q", name))};
  return {cfg, {}};
}

base::Error serviceConfigManager::mutate(
    const std::function<base::Error(config::source::StoreSource&)>& step) {
  // The caller holds the reload lock, from before the step to after its re-read of the record.
  svr_->reloadMu_.AssertHeld();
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

template <class Ptr>
base::Error mapStoreError(const base::Error& err, const base::Error& sentinel,
                          const base::Error& kind) {
  if (base::Is(err, sentinel)) return wrapKind(kind, err);
  return err;
}

}  // namespace

configmgmt::Result<configmgmt::ProxyPtr> serviceConfigManager::CreateStoreProxy(
    configmgmt::ProxyPtr cfg) {
  if (base::Error err =
          validateForStore(cfg, "proxy", v1::validation::ValidateProxyConfigurerForClient)) {
    return {nullptr, err};
  }
  std::string name = cfg->GetBaseConfig()->Name;
  base::MutexLock lock(svr_->reloadMu_);
  base::Error err = mutate([&](config::source::StoreSource& s) {
    return mapStoreError<configmgmt::ProxyPtr>(s.AddProxy(cfg), config::source::ErrEntryExists,
                                               ErrConflict);
  });
  if (err) return {nullptr, err};
  auto stored = svr_->storeSource_ ? svr_->storeSource_->GetProxy(name) : nullptr;
  if (!stored) {
    return {nullptr, KindError(ErrApplyConfig,
                               base::Sprintf("proxy %q not found in store after mutation", name))};
  }
  util::log::Infof("store: created proxy %q", name);
  return {stored->Clone(), {}};
}

configmgmt::Result<configmgmt::VisitorPtr> serviceConfigManager::CreateStoreVisitor(
    configmgmt::VisitorPtr cfg) {
  if (base::Error err =
          validateForStore(cfg, "visitor", v1::validation::ValidateVisitorConfigurer)) {
    return {nullptr, err};
  }
  std::string name = cfg->GetBaseConfig()->Name;
  base::MutexLock lock(svr_->reloadMu_);
  base::Error err = mutate([&](config::source::StoreSource& s) {
    return mapStoreError<configmgmt::VisitorPtr>(s.AddVisitor(cfg), config::source::ErrEntryExists,
                                                 ErrConflict);
  });
  if (err) return {nullptr, err};
  auto stored = svr_->storeSource_ ? svr_->storeSource_->GetVisitor(name) : nullptr;
  if (!stored) {
    return {nullptr,
            KindError(ErrApplyConfig,
                      base::Sprintf("visitor %q not found in store after mutation", name))};
  }
  util::log::Infof("store: created visitor %q", name);
  return {stored->Clone(), {}};
}

configmgmt::Result<configmgmt::ProxyPtr> serviceConfigManager::UpdateStoreProxy(
    const std::string& name, configmgmt::ProxyPtr cfg) {
  if (name.empty()) return {nullptr, KindError(ErrInvalidArgument, "proxy name is required")};
  if (!cfg) {
    return {nullptr, KindError(ErrInvalidArgument, "invalid proxy config: type is required")};
  }
  if (cfg->GetBaseConfig()->Name != name) {
    return {nullptr, KindError(ErrInvalidArgument, "proxy name in URL must match name in body")};
  }
  if (base::Error err =
          validateForStore(cfg, "proxy", v1::validation::ValidateProxyConfigurerForClient)) {
    return {nullptr, err};
  }
  base::MutexLock lock(svr_->reloadMu_);
  base::Error err = mutate([&](config::source::StoreSource& s) {
    return mapStoreError<configmgmt::ProxyPtr>(s.UpdateProxy(cfg), config::source::ErrEntryNotFound,
                                               ErrNotFound);
  });
  if (err) return {nullptr, err};
  auto stored = svr_->storeSource_ ? svr_->storeSource_->GetProxy(name) : nullptr;
  if (!stored) {
    return {nullptr, KindError(ErrApplyConfig,
                               base::Sprintf("proxy %q not found in store after mutation", name))};
  }
  util::log::Infof("store: updated proxy %q", name);
  return {stored->Clone(), {}};
}

configmgmt::Result<configmgmt::VisitorPtr> serviceConfigManager::UpdateStoreVisitor(
    const std::string& name, configmgmt::VisitorPtr cfg) {
  if (name.empty()) return {nullptr, KindError(ErrInvalidArgument, "visitor name is required")};
  if (!cfg) {
    return {nullptr, KindError(ErrInvalidArgument, "invalid visitor config: type is required")};
  }
  if (cfg->GetBaseConfig()->Name != name) {
    return {nullptr, KindError(ErrInvalidArgument, "visitor name in URL must match name in body")};
  }
  if (base::Error err =
          validateForStore(cfg, "visitor", v1::validation::ValidateVisitorConfigurer)) {
    return {nullptr, err};
  }
  base::MutexLock lock(svr_->reloadMu_);
  base::Error err = mutate([&](config::source::StoreSource& s) {
    return mapStoreError<configmgmt::VisitorPtr>(s.UpdateVisitor(cfg),
                                                 config::source::ErrEntryNotFound, ErrNotFound);
  });
  if (err) return {nullptr, err};
  auto stored = svr_->storeSource_ ? svr_->storeSource_->GetVisitor(name) : nullptr;
  if (!stored) {
    return {nullptr,
            KindError(ErrApplyConfig,
                      base::Sprintf("visitor %q not found in store after mutation", name))};
  }
  util::log::Infof("store: updated visitor %q", name);
  return {stored->Clone(), {}};
}

base::Error serviceConfigManager::DeleteStoreProxy(const std::string& name) {
  if (name.empty()) return KindError(ErrInvalidArgument, "proxy name is required");
  base::MutexLock lock(svr_->reloadMu_);
  base::Error err = mutate([&](config::source::StoreSource& s) {
    return mapStoreError<configmgmt::ProxyPtr>(s.RemoveProxy(name),
                                               config::source::ErrEntryNotFound, ErrNotFound);
  });
  if (err) return err;
  util::log::Infof("store: deleted proxy %q", name);
  return {};
}

base::Error serviceConfigManager::DeleteStoreVisitor(const std::string& name) {
  if (name.empty()) return KindError(ErrInvalidArgument, "visitor name is required");
  base::MutexLock lock(svr_->reloadMu_);
  base::Error err = mutate([&](config::source::StoreSource& s) {
    return mapStoreError<configmgmt::VisitorPtr>(s.RemoveVisitor(name),
                                                 config::source::ErrEntryNotFound, ErrNotFound);
  });
  if (err) return err;
  util::log::Infof("store: deleted visitor %q", name);
  return {};
}

void serviceConfigManager::GracefulClose(base::Duration drain) {
  svr_->GracefulClose(drain);
}

configmgmt::Result<std::string> serviceConfigManager::ReadConfigFile() {
  if (svr_->configFilePath_.empty()) {
    return {{}, KindError(ErrInvalidArgument, "qevc has no config file path")};
  }
  base::ReadFileResult r = config::ReadConfigFile(svr_->configFilePath_);
  if (r.err) return {{}, wrapKind(ErrInvalidArgument, r.err)};
  return {std::move(r.data), {}};
}

base::Error serviceConfigManager::ReloadFromFile(bool strict) {
  if (svr_->configFilePath_.empty()) {
    return KindError(ErrInvalidArgument, "qevc has no config file path");
  }
  auto [loaded, load_err] = config::LoadClientConfigResult(svr_->configFilePath_, strict);
  if (load_err) return wrapKind(ErrInvalidArgument, load_err);
  auto [proxies, visitors] =
      config::FilterClientConfigurers(loaded.Common.get(), loaded.Proxies, loaded.Visitors);
  config::CompleteProxyConfigurers(proxies);
  config::CompleteVisitorConfigurers(visitors);
  auto [warning, valid_err] = v1::validation::ValidateAllClientConfig(
      loaded.Common.get(), proxies, visitors, &svr_->unsafeFeatures_);
  (void)warning;
  if (valid_err) return wrapKind(ErrInvalidArgument, valid_err);

  std::function<void()> reloadPlugins;
  base::Error apply_err;
  {
    base::MutexLock lock(svr_->reloadMu_);
    if (ControlPtr ctl = svr_->currentControl()) {
      reloadPlugins = ctl->proxyManager()->PreparePluginReload();
    }
    apply_err = svr_->updateConfigSourceLocked(loaded.Common, loaded.Proxies, loaded.Visitors);
  }
  if (apply_err) return wrapKind(ErrApplyConfig, apply_err);
  if (reloadPlugins) reloadPlugins();
  util::log::Infof("success reload conf");
  return {};
}

base::Error serviceConfigManager::WriteConfigFile(const std::string& content) {
  if (content.empty()) return KindError(ErrInvalidArgument, "body can't be empty");
  const std::string& path = svr_->configFilePath_;
  if (path.empty()) {
    // No file to write: the error the file system gives for an empty name.
    return base::ReadFile(path).err;
  }
  base::MutexLock lock(writeMu_);
  base::ReplaceOptions options;
  options.in_place_when_folder_refuses = true;
  options.keep_mode = true;
  return base::WriteFileReplacing(writeTarget(path), content, options).err;
}

}  // namespace qev::client
