#include "api/client.h"

#include "api/crypto.h"
#include "core/format.h"
#include "core/version.h"

namespace movralin::api {

Client::Client(std::shared_ptr<SharedConfig> c, const Settings& settings)
    : conf(std::move(c)),
      portalAddress_(settings.portalAddress),
      boxReplyKey_(settings.boxReplyKey),
      boxReplyIV_(settings.boxReplyIV) {
  TransportOptions opts;
  opts.timeout = settings.portalTimeout;
  opts.caFile = settings.caFile;
  opts.maxBody = settings.replyLimit;
  api = std::make_unique<Transport>(std::move(opts));
}

std::unique_ptr<Client> NewClient(std::shared_ptr<SharedConfig> conf, const Settings& settings) {
  return std::make_unique<Client>(std::move(conf), settings);
}

std::string Client::getRequestURL(std::string_view path) const { return portalAddress_ + "/api/" + std::string(path); }

HttpReply Client::call(std::string_view method, std::string_view path, std::string_view body,
                       const std::optional<QueryMap>& query) const {
  HttpRequest req;
  req.method = std::string(method);
  req.url = getRequestURL(path);
  if (query) {
    req.url = req.url.substr(0, req.url.find('?'));
    std::string q = encodeQuery(*query);
    if (!q.empty()) req.url += "?" + q;
  }
  req.sendBody = method != "GET";
  if (req.sendBody) req.body = std::string(body);
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  return api->perform(req);
}

namespace {

// The status check shared by the operations: the call's error unchanged,
// else `text` with the status for anything but 200.
Result<void> judge(const HttpReply& r, const char* text) {
  if (r.error) return fail(*r.error);
  if (r.status != 200) return fail(format(text, r.status));
  return {};
}

constexpr const char* kInvalid = "invalid response: %d";
constexpr const char* kFailed = "request failed: %d";

}  // namespace

Result<BoxResponse> Client::GetBox() const {
  BoxRequest req;
  req.UUID = conf->read([](const Config& c) { return c.GroupU; });
  HttpReply r = call("POST", "box/getbox", writeJson(req), std::nullopt);
  if (auto ok = judge(r, kInvalid); !ok) return fail(ok.error());
  // A text whose padded length does not split into cipher blocks cannot be
  // decrypted at all; say so instead of parsing an empty text.
  if (!decryptableLength(r.body->size())) {
    return fail(format("invalid box reply: %d bytes of text cannot be decrypted", r.body->size()));
  }
  return readJson<BoxResponse>(decrypt(*r.body, boxReplyKey_, boxReplyIV_));
}

Result<void> Client::Register(const std::string& hostName, const std::string& mac) const {
  RegisterRequest req = conf->read([&](const Config& c) {
    RegisterRequest r;
    r.AgentSerial = c.GroupA;
    r.BoxSerial = c.GroupS;
    r.EncryptKey = c.GroupK;
    return r;
  });
  req.HostName = hostName;
  req.MAC = mac;
  return judge(call("POST", "box/createroamingclient", writeJson(req), std::nullopt), kFailed);
}

Result<AgentSerialResponse> Client::GetAgentSerial() const {
  AgentSerialRequest req = conf->read([](const Config& c) {
    AgentSerialRequest r;
    r.BoxSerial = c.GroupS;
    r.BoxKey = c.GroupK;
    r.MAC = c.MAC;
    return r;
  });
  auto query = obj2dict(req);
  if (!query) return fail(query.error());
  HttpReply r = call("GET", "box/agent", "", *query);
  if (auto ok = judge(r, kInvalid); !ok) return fail(ok.error());
  return readJson<AgentSerialResponse>(*r.body);
}

Result<std::optional<AgentConfResponse>> Client::GetAgentConf() const {
  AgentConfRequest req;
  req.AgentSerial = conf->read([](const Config& c) { return c.GroupA; });
  auto query = obj2dict(req);
  if (!query) return fail(query.error());
  HttpReply r = call("GET", "agent/conf", "", *query);
  if (auto ok = judge(r, kInvalid); !ok) return fail(ok.error());
  auto items = readJson<Items>(*r.body);
  if (!items) return fail(items.error());
  if (items->Items.empty()) return fail("invalid conf");
  return std::move(items->Items.front().Conf);
}

Result<BoxConfResponse> Client::GetBoxConf() const {
  BoxConfRequest req = conf->read([](const Config& c) {
    BoxConfRequest r;
    r.Box = c.GroupS;
    r.BoxKey = c.GroupK;
    return r;
  });
  auto query = obj2dict(req);
  if (!query) return fail(query.error());
  HttpReply r = call("GET", "box/conf", "", *query);
  if (auto ok = judge(r, kInvalid); !ok) return fail(ok.error());
  return readJson<BoxConfResponse>(*r.body);
}

Result<void> Client::SendAlive() const {
  HeartbeatRequest req;
  req.AgentSerial = conf->read([](const Config& c) { return c.GroupA; });
  return judge(call("POST", "agent/alive", writeJson(req), std::nullopt), kFailed);
}

InfoResult Client::SendInfo() const {
  AgentInfoReqeust req = conf->read([](const Config& c) {
    AgentInfoReqeust r;
    r.AgentSerial = c.GroupA;
    r.IsUserDisabled = c.IsUserDisabled;
    r.Hostname = c.Hostname;
    r.MAC = c.MAC;
    r.User = c.User;
    return r;
  });
  req.OS = "macOS";
  req.Version = kVersion;
  HttpReply r = call("POST", "agent/info", writeJson(req), std::nullopt);
  auto judged = judge(r, kFailed);
  return InfoResult{r.status, judged ? std::nullopt : std::optional<Error>(judged.error())};
}

}  // namespace movralin::api
