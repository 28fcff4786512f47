#include "ctl/ctl.h"

#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>

#include "api/transport.h"

namespace movralin::ctl {
namespace {

constexpr const char* kUsageText =
    "usage: movralinctl status [--json]\n"
    "       movralinctl enable\n"
    "       movralinctl disable [--password-stdin]\n"
    "\n"
    "  status            protection on or off and why, last sync, versions\n"
    "  status --json     the daemon's status document as it sent it\n"
    "  enable            switch protection on\n"
    "  disable           switch protection off; asks for the portal's disable\n"
    "                    password (empty when the portal has set none)\n"
    "  --password-stdin  read the password from the first line of standard input\n"
    "\n"
    "Exit status: 0 done; 1 the daemon failed or answered unexpectedly; 2 wrong\n"
    "command line; 3 the daemon is not running or does not answer; 4 wrong\n"
    "password; 5 the request was refused (403).\n";

// The daemon writes "lastSync" this way while it has never synchronised.
constexpr const char* kNeverSynced = "01 Jan 01 00:00 UTC";
// And "nextVersion" this way when the update server gave no version.
constexpr const char* kNoVersion = "Failed to fetch";

struct Reply {
  int exit = kOk;
  int status = 0;
  std::string body;
};

class Client {
 public:
  Client(const Options& opts, Console& io) : opts_(opts), io_(io), transport_(transportOptions(opts)) {}

  // One request; on a transport failure reports it and sets exit.
  Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
    api::HttpRequest req;
    req.method = method;
    req.url = "http://" + opts_.address + path;
    if (method == "POST") {
      req.body = body;
      req.sendBody = true;
      if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    }
    api::HttpReply rep = transport_.perform(req);
    Reply out;
    if (rep.error) {
      out.exit = kNotRunning;
      if (rep.noConnection) {
        io_.err << "movralinctl: the daemon is not running (nothing answers on " << opts_.address << ")\n";
      } else {
        io_.err << "movralinctl: no answer from the daemon on " << opts_.address << ": " << rep.error->text << "\n";
      }
      return out;
    }
    out.status = rep.status;
    out.body = rep.body.value_or("");
    return out;
  }

 private:
  static api::TransportOptions transportOptions(const Options& opts) {
    api::TransportOptions o;
    o.timeout = opts.timeout;
    o.maxRedirects = 0;
    o.offerGzip = false;
    o.direct = true;  // the daemon is on loopback: never through a proxy
    return o;
  }

  const Options& opts_;
  Console& io_;
  api::Transport transport_;
};

// Exit status and message for an answer other than 200.
int refused(const Reply& r, const std::string& what, Console& io) {
  switch (r.status) {
    case 400:
      io.err << "movralinctl: wrong password: the daemon did not switch protection off\n";
      return kWrongPassword;
    case 403: io.err << "movralinctl: the daemon refused the request (403 Forbidden)\n"; return kForbidden;
    case 500:
      io.err << "movralinctl: the daemon could not " << what
             << " (500 Internal Server Error); its log says why: journalctl -t com.movralin.agent.macos.daemon\n";
      return kFailed;
    default:
      io.err << "movralinctl: unexpected answer from the daemon: " << r.status << (r.body.empty() ? "" : " " + r.body)
             << "\n";
      return kFailed;
  }
}

int status(bool json, Client& client, Console& io) {
  Reply r = client.send("GET", "/api/status");
  if (r.exit != kOk) return r.exit;
  if (r.status != 200) return refused(r, "give its status", io);
  if (json) {
    io.out << r.body << "\n";
    return kOk;
  }
  auto text = summarize(r.body);
  if (!text) {
    io.err << "movralinctl: " << text.error().text << "\n";
    return kFailed;
  }
  io.out << *text;
  return kOk;
}

int enable(Client& client, Console& io) {
  Reply r = client.send("POST", "/api/enable");
  if (r.exit != kOk) return r.exit;
  if (r.status != 200) return refused(r, "switch protection on", io);
  io.out << "Protection is switched on.\n";
  return kOk;
}

int disable(bool fromStdin, Client& client, Console& io) {
  std::string pass;
  if (fromStdin) {
    if (!std::getline(io.in, pass) && pass.empty() && !io.in.eof()) {
      io.err << "movralinctl: cannot read the password from standard input\n";
      return kUsage;
    }
    if (!pass.empty() && pass.back() == '\r') pass.pop_back();
  } else {
    auto p = io.readPassword();
    if (!p) {
      io.err << "movralinctl: " << p.error().text << " (use --password-stdin)\n";
      return kUsage;
    }
    pass = *p;
  }
  // The daemon reads the body as a JSON object of strings.
  std::string body = nlohmann::json{{"pass", pass}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Reply r = client.send("POST", "/api/disable", body);
  if (r.exit != kOk) return r.exit;
  if (r.status != 200) return refused(r, "switch protection off", io);
  io.out << "Protection is switched off.\n";
  return kOk;
}

Result<const nlohmann::json*> member(const nlohmann::json& doc, const char* key, nlohmann::json::value_t type) {
  auto it = doc.find(key);
  if (it == doc.end()) return fail(std::string("not a status document: no \"") + key + "\"");
  bool ok = it->type() == type ||
            (type == nlohmann::json::value_t::number_integer && it->type() == nlohmann::json::value_t::number_unsigned);
  if (!ok) return fail(std::string("not a status document: \"") + key + "\" is a " + it->type_name());
  return &*it;
}

}  // namespace

std::string reasonText(int64_t reason) {
  switch (reason) {
    case 1: return "on";
    case 2: return "switched off by the user";
    case 3: return "switched off by the portal";
    case 4: return "inside the protected local network";
    case 5: return "no internet connection";
    case 6: return "the service's resolvers do not answer";
    case 7: return "switched off by movralin-daemon --revert";
    default: return "reason " + std::to_string(reason);
  }
}

Result<std::string> summarize(const std::string& statusJson) {
  nlohmann::json doc = nlohmann::json::parse(statusJson, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a status document: not a JSON object");
  using V = nlohmann::json::value_t;
  struct Field {
    const char* key;
    V type;
  };
  const Field fields[] = {{"active", V::boolean},     {"disableReason", V::number_integer},
                          {"disabling", V::boolean},  {"enabled", V::boolean},
                          {"enabling", V::boolean},   {"lastSync", V::string},
                          {"nextVersion", V::string}, {"smartCache", V::boolean},
                          {"version", V::string}};
  for (const auto& f : fields) {
    if (auto m = member(doc, f.key, f.type); !m) return fail(m.error());
  }
  const bool active = doc["active"].get<bool>();
  const bool enabled = doc["enabled"].get<bool>();
  const int64_t reason = doc["disableReason"].get<int64_t>();
  const std::string lastSync = doc["lastSync"].get<std::string>();
  const std::string version = doc["version"].get<std::string>();
  const std::string next = doc["nextVersion"].get<std::string>();

  std::ostringstream out;
  out << "Protection:    ";
  if (enabled) {
    out << (active ? "on" : "on, but the local forwarder does not answer (yet)");
  } else {
    out << "off: " << reasonText(reason);
  }
  out << "\n";
  out << "Forwarder:     " << (active ? "answering on 127.0.0.1" : "not answering") << "\n";
  if (doc["enabling"].get<bool>()) out << "Now:           switching on\n";
  if (doc["disabling"].get<bool>()) out << "Now:           switching off\n";
  out << "Last sync:     " << (lastSync == kNeverSynced ? "never" : lastSync) << "\n";
  out << "Version:       " << version << "\n";
  out << "Next version:  ";
  if (next == kNoVersion) {
    out << "unknown (the update server did not answer)";
  } else if (next == version) {
    out << next << " (this version)";
  } else {
    out << next;
  }
  out << "\n";
  out << "Smart cache:   " << (doc["smartCache"].get<bool>() ? "on" : "off") << "\n";
  return out.str();
}

int run(const std::vector<std::string>& args, const Options& opts, Console& io) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    io.out << kUsageText;
    return kOk;
  }
  auto usage = [&io](const std::string& why) {
    io.err << "movralinctl: " << why << "\n" << kUsageText;
    return kUsage;
  };
  if (args.empty()) return usage("no command");
  const std::string& cmd = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  bool json = false, passwordStdin = false;
  for (const auto& a : rest) {
    if (cmd == "status" && a == "--json") {
      json = true;
    } else if (cmd == "disable" && a == "--password-stdin") {
      passwordStdin = true;
    } else {
      return usage("unknown option for " + cmd + ": " + a);
    }
  }
  if (cmd != "status" && cmd != "enable" && cmd != "disable") return usage("unknown command: " + cmd);

  Client client(opts, io);
  if (cmd == "status") return status(json, client, io);
  if (cmd == "enable") return enable(client, io);
  return disable(passwordStdin, client, io);
}

}  // namespace movralin::ctl
