// movralinctl: the command-line client of the daemon's control API.
#include <iostream>
#include <string>
#include <vector>

#include "ctl/ctl.h"
#include "platform/terminal.h"
#include "settings.h"

using namespace movralin;

int main(int argc, char** argv) {
  ctl::Options opts;
  opts.address = Settings::defaults().listenAddress;
  ctl::Console io{std::cin, std::cout, std::cerr, [] {
                    return platform::readSecretFromTerminal("Disable password (empty when the portal has set none): ");
                  }};
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = ctl::run(args, opts, io);
  std::cout.flush();
  return code;
}
