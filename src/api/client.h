// The portal client: every portal request goes through `call`, which sends
// JSON to portalAddress + "/api/" + path over the shared HTTPS transport and
// gives the reply body and status; the seven operations build their request
// records from the configuration record, check the status and read the
// reply. Nothing here logs, retries or changes the configuration record.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/config.h"
#include "api/payloads.h"
#include "api/query.h"
#include "api/transport.h"
#include "core/error.h"
#include "settings.h"

namespace movralin::api {

// The status of the information report together with its error.
struct InfoResult {
  int status = -1;
  std::optional<Error> error;
};

class Client {
 public:
  Client(std::shared_ptr<SharedConfig> conf, const Settings& settings);

  // The App's record (the same object): read when requests are built.
  std::shared_ptr<SharedConfig> conf;
  // Shared by every request; safe to use from several threads at once.
  std::unique_ptr<Transport> api;
  bool debug = false;  // never set: requests and replies are not dumped

  // portalAddress + "/api/" + path.
  std::string getRequestURL(std::string_view path) const;

  // Sends one request. POST carries `body` with its length, GET neither;
  // `query`, when given (an empty one included), replaces the URL's query.
  // Any status is a success: the body and status come back with no error.
  // On failure the body is absent and the status is that of the response
  // that came with the failure, or -1 when none arrived.
  HttpReply call(std::string_view method, std::string_view path, std::string_view body,
                 const std::optional<QueryMap>& query) const;

  // POST box/getbox: the box serial and key ("invalid response: %d").
  Result<BoxResponse> GetBox() const;
  // POST box/createroamingclient with the host name and MAC ("request failed: %d").
  Result<void> Register(const std::string& hostName, const std::string& mac) const;
  // GET box/agent: the agent serial ("invalid response: %d").
  Result<AgentSerialResponse> GetAgentSerial() const;
  // GET agent/conf: the first item's settings, absent when it has none
  // ("invalid response: %d"; "invalid conf" without items).
  Result<std::optional<AgentConfResponse>> GetAgentConf() const;
  // GET box/conf: the box's settings ("invalid response: %d").
  Result<BoxConfResponse> GetBoxConf() const;
  // POST agent/alive ("request failed: %d").
  Result<void> SendAlive() const;
  // POST agent/info: 200 and no error, or the status with its error
  // ("request failed: %d", or the transport's error with -1 or its status).
  InfoResult SendInfo() const;

 private:
  std::string portalAddress_;
  std::string boxReplyKey_;
  std::string boxReplyIV_;
};

// The process's portal client, with the request time-out and trust store of
// the settings.
std::unique_ptr<Client> NewClient(std::shared_ptr<SharedConfig> conf, const Settings& settings);

}  // namespace movralin::api
