// movralin-portal-sim: the portal simulator of the sandbox build. Its
// defaults are the sandbox build's settings (portal address, CA and package
// trust paths, package signer, box reply key).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "portal-sim/portal_sim.h"
#include "settings.h"

using movralin::tools::PortalSim;
using movralin::tools::PortalSimOptions;

namespace {

const char* const kUsage = R"(usage: movralin-portal-sim [options]
  --listen IP:PORT         portal address (HTTPS)                 [%s]
  --admin IP:PORT          admin interface (plain HTTP)           [%s]
  --pages IP:PORT          also serve the connectivity-check pages there (plain HTTP)
  --ca-out FILE            write the portal's CA certificate here [%s]
  --package-trust FILE     write the package trust anchor here    [%s]
  --signer NAME            package signer's common name           [%s]
  --keys DIR               keep the CA, certificate and signing keys there and reuse them
  --state FILE             initial state (merged over the defaults), saved after every change
  --quiet                  no request lines on standard output
  --print-default-state    print the default state and exit

Admin interface:
  GET    /admin/state      the state (box, box settings, agents, versions, failures)
  POST   /admin/state      apply a JSON merge patch, e.g. {"agents":{"AGENT-1":{"conf":{"isDisabled":1}}}}
  GET    /admin/requests   the last 1000 requests with their answers' status
  DELETE /admin/requests   forget them
Runs until SIGINT or SIGTERM.
)";

std::string stripScheme(const std::string& url) {
  size_t p = url.find("://");
  return p == std::string::npos ? url : url.substr(p + 3);
}

}  // namespace

int main(int argc, char** argv) {
  movralin::Settings s = movralin::Settings::defaults();
  PortalSimOptions o;
  o.listen = stripScheme(s.portalAddress);
  o.caOut = s.caFile;
  o.packageTrustOut = s.packageTrust;
  o.signer = s.packageSigner;
  o.boxReplyKey = s.boxReplyKey;
  o.boxReplyIV = s.boxReplyIV;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "portal-sim: %s needs a value\n", a.c_str());
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      o.listen = value();
    } else if (a == "--admin") {
      o.admin = value();
    } else if (a == "--pages") {
      o.pages = value();
    } else if (a == "--ca-out") {
      o.caOut = value();
    } else if (a == "--package-trust") {
      o.packageTrustOut = value();
    } else if (a == "--signer") {
      o.signer = value();
    } else if (a == "--keys") {
      o.keysDir = value();
    } else if (a == "--state") {
      o.stateFile = value();
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--print-default-state") {
      std::printf("%s\n", PortalSim::defaultState().c_str());
      return 0;
    } else {
      std::fprintf(stderr, kUsage, o.listen.c_str(), o.admin.c_str(), o.caOut.c_str(), o.packageTrustOut.c_str(),
                   o.signer.c_str());
      return a == "--help" || a == "-h" ? 0 : 64;
    }
  }

  // The servers' threads inherit the blocked signals; the main thread takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    PortalSim sim(o);
    std::printf("portal-sim: portal %s (CA %s), admin %s", sim.portalUrl().c_str(),
                o.caOut.empty() ? "not written" : o.caOut.c_str(), sim.adminUrl().c_str());
    if (!o.pages.empty()) std::printf(", check pages %s", sim.pagesUrl().c_str());
    std::printf("\nportal-sim: ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    std::printf("portal-sim: stopping (%s)\n", strsignal(sig));
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "portal-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
