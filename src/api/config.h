// The daemon's persistent configuration and identity, stored as one flat JSON
// object in Config.json. ConfigDefault's fields come first in the file.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/json_record.h"

namespace movralin::api {

using TextList = std::optional<std::vector<std::string>>;  // absent and empty differ

struct ConfigDefault {
  std::string GroupU;
  std::string AttachDomain;
  std::string DontTouchDomains;
  std::string DontTouchIPS;
  std::string LocalNetIPS;
  std::string MAC;
  std::string Dnsservers;
  std::string Dnsserverv4;
  std::string Dnsserverv6;
  std::int64_t CacheTTL = 0;
  std::int64_t DropAaaa = 0;
  std::int64_t PermitAaaa = 0;
};

struct Config : ConfigDefault {
  std::string GroupS;
  std::string GroupK;
  std::string GroupA;
  std::string UP;
  std::string DP;
  std::int64_t IsDisabled = 0;
  std::int64_t IsUserDisabled = 0;
  std::int64_t IsUserDisabledSmartcache = 0;
  TextList BlockpageIPS;
  std::int64_t StartCapture = 0;
  bool IsMovralinWorking = false;
  bool IsLocalNetwork = false;
  std::int64_t IsSmartcacheEnabled = 0;
  std::int64_t StartSmartcache = 0;
  std::string OverrideAPIURL;
  std::string OverrideDNSPing;
  std::int64_t IsNotifEnabled = 0;
  std::int64_t IsEnableLocalDetect = 0;
  std::string LocalDetectDomain;
  std::string LocalDetectIP;
  std::string Hostname;
  std::string IP;
  bool EnableSslBlockPage = false;
  TextList SSLBlockPageIPs;
  bool UseRCPackage = false;
  std::string User;

  static const FieldTable& table();
};

// The file text of a record: a pure function of its values.
std::string serializeConfig(const Config& c);
// Reads a file's content into a new record.
Result<Config> parseConfig(std::string_view text);

// The one in-memory record, shared by the App, the portal client and the
// request handlers. Every access goes through its lock: read a snapshot, or
// change it in place under the lock.
class SharedConfig {
 public:
  SharedConfig() = default;
  explicit SharedConfig(Config c) : conf_(std::move(c)) {}

  Config snapshot() const {
    std::lock_guard lock(mu_);
    return conf_;
  }

  // Runs f(Config&) under the lock and gives its result.
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(mu_);
    return f(conf_);
  }

  // Runs f(const Config&) under the lock and gives its result.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const Config&>(conf_));
  }

 private:
  mutable std::mutex mu_;
  Config conf_;
};

}  // namespace movralin::api
