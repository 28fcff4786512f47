# Build-time settings of the daemon. The shipped binary takes every fixed path,
# address, port and duration from here; tests build their own Settings values.

include(GNUInstallDirs)
if(APPLE)
  set(_watched_default "/var/run/resolv.conf")
  set(_scutil_default "/usr/sbin/scutil")
  set(_installer_default "/usr/sbin/installer")
  set(_resources_default "/Applications/Movralin.app/Contents/Resources/")
  set(_support_default "/Library/Application Support/Movralin/")
  set(_trust_default "/Applications/Movralin.app/Contents/Resources/package-trust.pem")
else()
  # Linux: the host-name tool, the helper script and the installer stand-in
  # are installed beside the daemon (tools/linux).
  set(_watched_default "/etc/resolv.conf")
  set(_scutil_default "${CMAKE_INSTALL_FULL_LIBEXECDIR}/movralin/scutil")
  set(_installer_default "${CMAKE_INSTALL_FULL_LIBEXECDIR}/movralin/installer")
  set(_resources_default "${CMAKE_INSTALL_FULL_LIBEXECDIR}/movralin/")
  # State where Debian keeps a service's state.
  set(_support_default "/var/lib/movralin/")
  set(_trust_default "${CMAKE_INSTALL_FULL_DATADIR}/movralin/package-trust.pem")
endif()

set(MOVRALIN_SUPPORT_DIR "${_support_default}" CACHE STRING "Support directory (with trailing slash)")
set(MOVRALIN_LISTEN_ADDRESS "127.0.0.1:8008" CACHE STRING "Control API listen address")
set(MOVRALIN_PORTAL_ADDRESS "https://portal.movralin.example" CACHE STRING "Portal scheme and host, no trailing slash")
set(MOVRALIN_CA_FILE "" CACHE STRING "CA bundle for portal and update certificates; empty: system trust store")
set(MOVRALIN_BOX_REPLY_KEY "3f6a0c9e12b74d85" CACHE STRING "AES key of the box reply: 16 lower-case hex characters")
set(MOVRALIN_BOX_REPLY_IV "a1c47e0b9d2f6835" CACHE STRING "CBC IV of the box reply: 16 lower-case hex characters")
set(MOVRALIN_PROBE_DOMAIN "example.com" CACHE STRING "Well-known public domain used by the DNS probes")
set(MOVRALIN_CHECK_PAGES "http://captive.apple.com/hotspot-detect.html;http://connectivitycheck.gstatic.com/generate_204;http://www.msftconnecttest.com/connecttest.txt" CACHE STRING "Connectivity-check pages, ';'-separated")
set(MOVRALIN_PUBLIC_RESOLVERS "1.1.1.1;8.8.8.8" CACHE STRING "Public resolvers for the connectivity check, ';'-separated")
set(MOVRALIN_FALLBACK_RESOLVERS "1.1.1.1 8.8.8.8" CACHE STRING "Original-server list used when the saved one cannot be read")
set(MOVRALIN_DNS_PORT "53" CACHE STRING "Port of every DNS probe")
set(MOVRALIN_RESOLV_CONF "/etc/resolv.conf" CACHE STRING "Resolver file that is read")
set(MOVRALIN_WATCHED_RESOLV_CONF "${_watched_default}" CACHE STRING "Resolver file that is watched")
set(MOVRALIN_ENV "/usr/bin/env" CACHE STRING "Launcher of the command runner")
set(MOVRALIN_SCUTIL "${_scutil_default}" CACHE STRING "Host-name tool")
set(MOVRALIN_ID "/usr/bin/id" CACHE STRING "User-name tool")
set(MOVRALIN_INSTALLER "${_installer_default}" CACHE STRING "Package installer")
set(MOVRALIN_APP_RESOURCES "${_resources_default}" CACHE STRING "Fallback directory of the helper script")
set(MOVRALIN_UPDATE_DIR "${MOVRALIN_SUPPORT_DIR}update/" CACHE STRING "Scratch directory of an update (removed and made afresh, mode 0700, by each run)")
set(MOVRALIN_PACKAGE_SIGNER "Developer ID Installer: Movralin (MVRL000001)" CACHE STRING "Common name that an update package's signing certificate must carry")
set(MOVRALIN_PACKAGE_TRUST "${_trust_default}" CACHE STRING "Trust anchor (PEM) of update package signatures")

# Task periods and waits, in milliseconds.
set(MOVRALIN_CHECK_PERIOD_MS "30000" CACHE STRING "State-check period")
set(MOVRALIN_HEARTBEAT_PERIOD_MS "180000" CACHE STRING "Heartbeat period")
set(MOVRALIN_INFO_PERIOD_MS "240000" CACHE STRING "Information-report period")
set(MOVRALIN_UPDATE_PERIOD_MS "86400000" CACHE STRING "Update-check period")
set(MOVRALIN_DISABLE_RECHECK_WAIT_MS "3000" CACHE STRING "Each wait of the resolver-file re-checks after a disable")
set(MOVRALIN_WATCHER_DELAY_MS "5000" CACHE STRING "Wait between a resolver-file change and its state check")
set(MOVRALIN_LISTEN_RETRY_MS "5000" CACHE STRING "Wait between attempts to take the control API's port")

set(MOVRALIN_SETTINGS_HEADER "${CMAKE_BINARY_DIR}/generated/shipped/settings_defaults.h")
configure_file("${CMAKE_SOURCE_DIR}/src/settings_defaults.h.in" "${MOVRALIN_SETTINGS_HEADER}" @ONLY)

# The sandbox build: the same daemon with every path under one directory
# that the end-to-end tests and the demo mount privately, and every peer on
# loopback addresses inside a private network namespace.
macro(_movralin_sandbox_values)
  set(SANDBOX "/run/movralin-sandbox")
  set(MOVRALIN_SUPPORT_DIR "${SANDBOX}/support/")
  set(MOVRALIN_LISTEN_ADDRESS "127.0.0.1:8008")
  set(MOVRALIN_PORTAL_ADDRESS "https://127.0.0.1:9443")
  set(MOVRALIN_CA_FILE "${SANDBOX}/ca/ca.pem")
  set(MOVRALIN_PROBE_DOMAIN "probe.sandbox.test")
  set(MOVRALIN_CHECK_PAGES "http://check1.sandbox.test/hotspot-detect.html;http://check2.sandbox.test/generate_204;http://check3.sandbox.test/connecttest.txt")
  set(MOVRALIN_PUBLIC_RESOLVERS "127.0.0.3;127.0.0.4")
  set(MOVRALIN_FALLBACK_RESOLVERS "127.0.0.3 127.0.0.4")
  set(MOVRALIN_DNS_PORT "53")
  set(MOVRALIN_RESOLV_CONF "${SANDBOX}/etc/resolv.conf")
  set(MOVRALIN_WATCHED_RESOLV_CONF "${SANDBOX}/etc/resolv.conf")
  set(MOVRALIN_SCUTIL "${SANDBOX}/bin/scutil")
  set(MOVRALIN_INSTALLER "${SANDBOX}/bin/installer")
  set(MOVRALIN_APP_RESOURCES "${SANDBOX}/app/")
  set(MOVRALIN_UPDATE_DIR "${SANDBOX}/support/update/")
  set(MOVRALIN_PACKAGE_SIGNER "Movralin Sandbox Signer")
  set(MOVRALIN_PACKAGE_TRUST "${SANDBOX}/ca/package-trust.pem")
  # Short periods and waits, so that the demo and the end-to-end tests see
  # every transition within seconds; the daily update check still runs once
  # at start.
  set(MOVRALIN_CHECK_PERIOD_MS "2000")
  set(MOVRALIN_HEARTBEAT_PERIOD_MS "10000")
  set(MOVRALIN_INFO_PERIOD_MS "12000")
  set(MOVRALIN_UPDATE_PERIOD_MS "86400000")
  set(MOVRALIN_DISABLE_RECHECK_WAIT_MS "300")
  set(MOVRALIN_WATCHER_DELAY_MS "500")
  set(MOVRALIN_LISTEN_RETRY_MS "500")
  # Only the sandbox's helper logs to files (the shipped one to the system log).
  set(MOVRALIN_HELPER_LOG "${SANDBOX}/log/helper.log")
  set(MOVRALIN_FORWARDER_LOG "${SANDBOX}/log/forwarder.log")
endmacro()

function(movralin_sandbox_settings out)
  _movralin_sandbox_values()
  configure_file("${CMAKE_SOURCE_DIR}/src/settings_defaults.h.in" "${out}" @ONLY)
endfunction()
movralin_sandbox_settings("${CMAKE_BINARY_DIR}/generated/sandbox/settings_defaults.h")

# Configures `in` to `out` (@VAR@ only) with the sandbox build's values.
function(movralin_sandbox_configure in out)
  _movralin_sandbox_values()
  configure_file("${in}" "${out}" @ONLY ${ARGN})
endfunction()
