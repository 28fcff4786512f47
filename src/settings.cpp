#include "settings.h"

#include "settings_defaults.h"

namespace movralin {
namespace {

std::vector<std::string> splitList(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  s.supportDir = MOVRALIN_DEFAULT_SUPPORT_DIR;
  s.resolvConf = MOVRALIN_DEFAULT_RESOLV_CONF;
  s.watchedResolvConf = MOVRALIN_DEFAULT_WATCHED_RESOLV_CONF;
  s.updateDir = MOVRALIN_DEFAULT_UPDATE_DIR;
  s.appResources = MOVRALIN_DEFAULT_APP_RESOURCES;
  s.envProgram = MOVRALIN_DEFAULT_ENV;
  s.scutilProgram = MOVRALIN_DEFAULT_SCUTIL;
  s.idProgram = MOVRALIN_DEFAULT_ID;
  s.installerProgram = MOVRALIN_DEFAULT_INSTALLER;
  s.listenAddress = MOVRALIN_DEFAULT_LISTEN_ADDRESS;
  s.portalAddress = MOVRALIN_DEFAULT_PORTAL_ADDRESS;
  s.caFile = MOVRALIN_DEFAULT_CA_FILE;
  s.boxReplyKey = MOVRALIN_DEFAULT_BOX_REPLY_KEY;
  s.boxReplyIV = MOVRALIN_DEFAULT_BOX_REPLY_IV;
  s.probeDomain = MOVRALIN_DEFAULT_PROBE_DOMAIN;
  s.checkPages = splitList(MOVRALIN_DEFAULT_CHECK_PAGES, ';');
  s.publicResolvers = splitList(MOVRALIN_DEFAULT_PUBLIC_RESOLVERS, ';');
  s.fallbackResolvers = MOVRALIN_DEFAULT_FALLBACK_RESOLVERS;
  s.dnsPort = MOVRALIN_DEFAULT_DNS_PORT;
  s.packageSigner = MOVRALIN_DEFAULT_PACKAGE_SIGNER;
  s.packageTrust = MOVRALIN_DEFAULT_PACKAGE_TRUST;
  s.checkPeriod = Duration(MOVRALIN_DEFAULT_CHECK_PERIOD_MS);
  s.heartbeatPeriod = Duration(MOVRALIN_DEFAULT_HEARTBEAT_PERIOD_MS);
  s.infoPeriod = Duration(MOVRALIN_DEFAULT_INFO_PERIOD_MS);
  s.updatePeriod = Duration(MOVRALIN_DEFAULT_UPDATE_PERIOD_MS);
  s.disableRecheckWait = Duration(MOVRALIN_DEFAULT_DISABLE_RECHECK_WAIT_MS);
  s.watcherDelay = Duration(MOVRALIN_DEFAULT_WATCHER_DELAY_MS);
  s.listenRetry = Duration(MOVRALIN_DEFAULT_LISTEN_RETRY_MS);
  return s;
}

}  // namespace movralin
