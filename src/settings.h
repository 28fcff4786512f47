// Every fixed path, address, port and duration of the daemon. The defaults
// come from the build (cmake/Settings.cmake); the shipped binary has no other
// way to change them. Tests construct their own values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/duration.h"

namespace movralin {

struct Settings {
  // Files and directories.
  std::string supportDir;         // with trailing slash
  std::string resolvConf;         // resolver file that is read
  std::string watchedResolvConf;  // resolver file that is watched
  std::string updateDir;          // scratch directory of an update, made afresh (0700) by each run
  std::string appResources;       // fallback directory of the helper script
  std::string helperPath;         // empty: derived from the executable's path at start

  // Programs.
  std::string envProgram;
  std::string scutilProgram;
  std::string idProgram;
  std::string installerProgram;

  // Network.
  std::string listenAddress;  // "127.0.0.1:8008"
  std::string portalAddress;  // scheme and host, no trailing slash
  std::string caFile;         // empty: the system's trust store
  std::string boxReplyKey;
  std::string boxReplyIV;
  std::string probeDomain;
  std::vector<std::string> checkPages;
  std::vector<std::string> publicResolvers;
  std::string fallbackResolvers;
  int dnsPort = 53;

  // Size bounds on what peers send.
  std::size_t replyLimit = 4 * 1024 * 1024;             // a portal or version reply, after decoding
  std::size_t updateDownloadLimit = 512 * 1024 * 1024;  // the update archive
  std::size_t updateEntryLimit = 1024 * 1024 * 1024;    // each file unpacked from it

  // Update package trust.
  std::string packageSigner;
  std::string packageTrust;

  // Periods of the four tasks.
  Duration checkPeriod{std::chrono::seconds(30)};
  Duration heartbeatPeriod{std::chrono::seconds(180)};
  Duration infoPeriod{std::chrono::seconds(240)};
  Duration updatePeriod{std::chrono::hours(24)};

  // Waits and time-outs.
  Duration portalTimeout{std::chrono::seconds(3)};           // whole portal request
  Duration updateVersionTimeout{std::chrono::seconds(10)};   // version request of the update check
  Duration updateDownloadTimeout{std::chrono::minutes(10)};  // package download
  Duration resolveConnectTimeout{std::chrono::seconds(1)};
  Duration resolveDeadline{std::chrono::seconds(3)};
  Duration checkConnDnsTimeout{std::chrono::seconds(3)};
  Duration checkConnTimeout{std::chrono::seconds(5)};
  Duration connectivityWaitUnit{std::chrono::seconds(1)};  // wait after each server is count*count units
  Duration disableRecheckWait{std::chrono::seconds(3)};
  Duration watcherDelay{std::chrono::seconds(5)};
  Duration listenRetry{std::chrono::seconds(5)};  // between attempts to take the control API's port
  // Wrong disable passwords: the gap before each slowed attempt starts here,
  // doubles up to the cap, and a burst ends after the quiet spell.
  Duration passwordFirstGap{std::chrono::milliseconds(250)};
  Duration passwordMaxGap{std::chrono::seconds(2)};
  Duration passwordQuiet{std::chrono::seconds(10)};

  // The values compiled into this build.
  static Settings defaults();
};

}  // namespace movralin
