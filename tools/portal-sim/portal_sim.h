// A portal simulator that a person (or an end-to-end test) runs beside the
// sandbox build of the daemon: the seven portal endpoints over HTTPS with a
// certificate authority of its own, the update downloads with packages
// signed by a signing identity of its own, optional connectivity-check
// pages, and an admin interface on plain HTTP that shows and changes its
// state and lists the requests it received. Built on the test kit's fake
// portal and servers.
#pragma once

#include <memory>
#include <string>

namespace movralin::tools {

struct PortalSimOptions {
  std::string listen = "127.0.0.1:9443";  // portal, HTTPS
  std::string admin = "127.0.0.1:9080";   // admin interface, plain HTTP
  std::string pages;                      // "ip:port" of the check pages; empty: none
  std::string caOut;                      // where the CA certificate (PEM) is written
  std::string packageTrustOut;            // where the package trust anchor (PEM) is written
  std::string signer;                     // common name of the package signer
  // Where the CA, the portal's certificate and the package signing identity
  // are kept: reused when present, so that a restarted simulator is still
  // trusted; empty: new ones every run.
  std::string keysDir;
  std::string stateFile;                // initial state (merged over the defaults) and saved after every change
  std::string boxReplyKey, boxReplyIV;  // 16 ASCII bytes each
  bool quiet = false;                   // no request lines on standard output
};

class PortalSim {
 public:
  // Starts all servers; throws std::runtime_error when one cannot listen or
  // a file cannot be written.
  explicit PortalSim(PortalSimOptions options);
  ~PortalSim();
  PortalSim(const PortalSim&) = delete;
  PortalSim& operator=(const PortalSim&) = delete;

  std::string portalUrl() const;
  std::string adminUrl() const;
  std::string pagesUrl() const;  // empty without pages

  // The state as JSON text, and a JSON merge patch (RFC 7386) applied to it.
  std::string state() const;
  // Throws std::invalid_argument for a patch that is not a JSON object or
  // that leaves the state unusable.
  void patch(const std::string& mergePatchJson);

  // The default state, as JSON text.
  static std::string defaultState();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace movralin::tools
