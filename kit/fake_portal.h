// A fake service portal on loopback HTTPS: the seven API endpoints under
// "/api/" with programmable answers and sensible defaults (a box that
// answers with its serial and key, an agent serial, agent and box settings).
// The box reply is encrypted with the configured key and IV exactly as the
// daemon expects it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/https_server.h"
#include "settings.h"

namespace movralin::testkit {

class FakePortal {
 public:
  // Endpoint paths relative to "/api/".
  static constexpr const char* kGetBox = "box/getbox";
  static constexpr const char* kRegister = "box/createroamingclient";
  static constexpr const char* kAgentSerial = "box/agent";
  static constexpr const char* kAgentConf = "agent/conf";
  static constexpr const char* kBoxConf = "box/conf";
  static constexpr const char* kAlive = "agent/alive";
  static constexpr const char* kInfo = "agent/info";

  // What the defaults hand out.
  static constexpr const char* kBoxSerial = "BOX-SERIAL-1";
  static constexpr const char* kBoxKey = "box-key-1";
  static constexpr const char* kAgentSerialValue = "AGENT-SERIAL-1";
  static const char* const kDefaultAgentConf;  // reply body of agent/conf
  static const char* const kDefaultBoxConf;    // reply body of box/conf

  // A portal with the key and IV of the build's settings.
  FakePortal();
  // A portal whose box reply uses `key` and `iv` (16 ASCII bytes each).
  FakePortal(std::string key, std::string iv, HttpsServerOptions options = {});

  // `base` pointed at this portal: portalAddress, caFile, boxReplyKey, boxReplyIV.
  Settings settings(Settings base) const;
  std::string baseUrl() const { return server_.baseUrl(); }
  const std::string& caFile() const { return server_.caFile(); }
  HttpsServer& server() { return server_; }

  // Replaces an endpoint's answer (an endpoint keeps its method: GET for
  // box/agent, agent/conf, box/conf; POST for the others).
  void set(const std::string& endpoint, Answer answer);
  void setHandler(const std::string& endpoint, Handler handler);
  // Answers box/getbox with `plainJson` encrypted as the portal does.
  void setBox(const std::string& plainJson);

  // The portal's encryption of a box reply: `plainJson` and a line feed,
  // AES-128-CBC with PKCS#7 padding, base64 on one line. Filler after the
  // line feed keeps the ciphertext off multiples of 48 bytes, whose text
  // the daemon cannot decrypt.
  std::string encryptBoxReply(std::string_view plainJson) const;
  // The same without the line feed or filler: exactly `plaintext` encrypted.
  static std::string encryptRaw(std::string_view plaintext, std::string_view key, std::string_view iv);

  // Requests received for one endpoint, or for all.
  std::vector<RecordedRequest> requests(const std::string& endpoint) const;
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The endpoints ("box/getbox", ...) of all requests, in order.
  std::vector<std::string> endpointsCalled() const;
  void clearRequests() { server_.clearRequests(); }
  size_t connectionCount() const { return server_.connectionCount(); }

 private:
  static const char* methodOf(const std::string& endpoint);
  std::string key_;
  std::string iv_;
  HttpsServer server_;
};

}  // namespace movralin::testkit
