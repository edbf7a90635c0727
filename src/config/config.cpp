#include "config/config.h"

#include <array>

#include "utils/json_read.h"
#include "utils/logger.h"
#include "utils/service_hosts.h"

namespace pulsevane::config {
namespace {

const utils::Logger& Log() {
  static const utils::Logger logger = utils::GetLogger();
  return logger;
}

}  // namespace

ConfigStore CfgStore;

Config defaultAppConfig() {
  Config c;
  c.MonitorInterval = 5;
  c.ProbeURLs = std::vector<std::string>{
      "http://" + std::string(utils::kProbeHost) + "/generate_204",
      "http://www.gstatic.com/generate_204",
      "http://www.google.com/generate_204",
      "http://clients3.google.com/generate_204",
  };
  c.ResolveExternalInfo = true;
  c.Language = "en";
  return c;
}

std::string ToJSON(const Config& c) {
  utils::json::Writer w;
  w.BeginObject();
  w.Key("MonitorInterval").Uint(c.MonitorInterval);
  w.Key("ProbeURLs");
  if (c.ProbeURLs) {
    w.BeginArray();
    for (const auto& u : *c.ProbeURLs) w.String(u);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("ResolveExternalInfo").Bool(c.ResolveExternalInfo);
  w.Key("Language").String(c.Language);
  w.EndObject();
  return w.Take();
}

utils::Status FromJSON(std::string_view text, Config& c) {
  auto v = utils::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  namespace json = utils::json;
  const std::array<json::Field, 4> fields{{
      {"MonitorInterval", [&](const auto& x) { return json::ReadInt(x, c.MonitorInterval); }},
      {"ProbeURLs", [&](const auto& x) { return json::ReadStringList(x, c.ProbeURLs); }},
      {"ResolveExternalInfo", [&](const auto& x) { return json::ReadBool(x, c.ResolveExternalInfo); }},
      {"Language", [&](const auto& x) { return json::ReadString(x, c.Language); }},
  }};
  return json::ReadObject(*v, fields);
}

void ConfigStore::Set(const Config& c) {
  // Two Sets on different threads would otherwise notify in either order,
  // and a listener could keep the older record while the store holds the
  // newer one.
  std::lock_guard whole(set_mu_);
  std::vector<std::weak_ptr<UpdateSubscriber>> snapshot;
  {
    std::lock_guard lock(mu_);
    auto copy = DeepCopy(c);
    cfg_ = std::make_unique<Config>(copy ? std::move(*copy) : defaultAppConfig());
    snapshot = subscribers_;
  }
  for (const auto& weak : snapshot) {
    if (auto s = weak.lock()) s->OnConfigUpdate(c);
  }
}

Config ConfigStore::Get() {
  std::lock_guard lock(mu_);
  if (!cfg_) cfg_ = std::make_unique<Config>(defaultAppConfig());
  auto copy = DeepCopy(*cfg_);
  if (!copy) {
    Log().Warn("Failed to copy config", {{"error", copy.error()}});
    return defaultAppConfig();
  }
  return std::move(*copy);
}

std::string ConfigStore::GetLanguage() {
  std::lock_guard lock(mu_);
  if (!cfg_) cfg_ = std::make_unique<Config>(defaultAppConfig());
  return cfg_->Language;
}

void ConfigStore::Subscribe(const std::shared_ptr<UpdateSubscriber>& s) {
  std::lock_guard lock(mu_);
  subscribers_.push_back(s);
}

}  // namespace pulsevane::config
