/*
 * Builds a fake portal on top of HttpsServer, registering a route per endpoint under "/api/" and
 * reading its recorded requests back. The constructor installs a default answer for every
 * endpoint, and set, setHandler and setBox later replace them. Box replies pass through
 * encryptBoxReply, which pads the JSON and hands it to encryptRaw for AES-128-CBC and base64. The
 * key and IV are fixed at construction and used for both the box reply and the settings handed to
 * the daemon.
 */
#include "kit/fake_portal.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace movralin::testkit {
namespace {

// A 200 answer with `body` and every other field at its default.
Answer ok(std::string body) {
  Answer a;
  a.body = std::move(body);
  return a;
}

}  // namespace

const char* const FakePortal::kDefaultAgentConf =
    R"({"items":[{"serial":"AGENT-SERIAL-1","conf":{"isDisabled":0,"isSmartCacheEnabled":1,"disablePassword":null,"uninstallPassword":null}}]})";
const char* const FakePortal::kDefaultBoxConf =
    R"({"donttouchdomains":"intranet.example","donttouchips":"","localnetips":"","uninstallPassword":"",)"
    R"("disablePassword":"","is_notif_enabled":1,"isEnableLocalDedect":0,"localDetectDomain":"","localDetectIp":"",)"
    R"("blockpageips":["192.0.2.10"],"isEnableSslBlockPage":false,"sslBlockPageIps":[],"useRCPackage":false})";

// Takes the key and IV from Settings::defaults() and uses default server options, so TLS is on.
FakePortal::FakePortal() : FakePortal(Settings::defaults().boxReplyKey, Settings::defaults().boxReplyIV) {}

FakePortal::FakePortal(std::string key, std::string iv, HttpsServerOptions options)
    : key_(std::move(key)), iv_(std::move(iv)), server_(std::move(options)) {
  // key_ and iv_ are already set by the initializer list, so setBox can encrypt here; the default
  // box reply carries kBoxSerial and kBoxKey.
  setBox(std::string(R"({"boxSerial":")") + kBoxSerial + R"(","value":")" + kBoxKey + R"("})");
  set(kRegister, ok("{}"));
  set(kAgentSerial, ok(std::string(R"({"agentSerial":")") + kAgentSerialValue + R"("})"));
  set(kAgentConf, ok(kDefaultAgentConf));
  set(kBoxConf, ok(kDefaultBoxConf));
  set(kAlive, ok("{}"));
  set(kInfo, ok("{}"));
}

// Works on a copy of `base`, so only these four fields differ from what the caller passed.
Settings FakePortal::settings(Settings base) const {
  base.portalAddress = server_.baseUrl();
  base.caFile = server_.caFile();
  base.boxReplyKey = key_;
  base.boxReplyIV = iv_;
  return base;
}

// Routes are keyed by method and path, so a request to one of these endpoints with the other
// method gets the server's 404.
const char* FakePortal::methodOf(const std::string& endpoint) {
  if (endpoint == kAgentSerial || endpoint == kAgentConf || endpoint == kBoxConf) return "GET";
  return "POST";
}

void FakePortal::set(const std::string& endpoint, Answer answer) {
  // The lambda captures `answer` by value, so every request gets the same answer until the route
  // is replaced.
  server_.on(methodOf(endpoint), "/api/" + endpoint, [answer](const RecordedRequest&) { return answer; });
}

void FakePortal::setHandler(const std::string& endpoint, Handler handler) {
  server_.on(methodOf(endpoint), "/api/" + endpoint, std::move(handler));
}

void FakePortal::setBox(const std::string& plainJson) { set(kGetBox, ok(encryptBoxReply(plainJson))); }

std::string FakePortal::encryptRaw(std::string_view plaintext, std::string_view key, std::string_view iv) {
  // AES-128 takes a 16-byte key, and CBC takes a 16-byte IV.
  if (key.size() != 16 || iv.size() != 16) throw std::invalid_argument("fake portal: key and IV need 16 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Reserves room for up to 16 bytes of padding, with 16 more to spare.
  std::string ct(plaintext.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  auto u = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, u(key), u(iv)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &n1, u(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + n1, &n2) != 1) {
    throw std::runtime_error("fake portal: encryption failed");
  }
  // n1 counts the bytes from the update step and n2 the final padded block, e.g. 40 plain bytes
  // give 32 and 16, so 48 in all.
  ct.resize(static_cast<size_t>(n1 + n2));
  // Four base64 characters per started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 32 bytes that is 4 * 11 + 1 = 45, and the call returns 44.
  std::string b64(4 * ((ct.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), u(ct), static_cast<int>(ct.size()));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

std::string FakePortal::encryptBoxReply(std::string_view plainJson) const {
  std::string plain = std::string(plainJson) + "\n";
  // PKCS#7 always adds 1..16 bytes: the ciphertext is the next multiple of 16.
  if ((plain.size() / 16 + 1) * 16 % 48 == 0) plain.append(16, ' ');
  // A worked case: 39 bytes of JSON plus the line feed is 40 bytes, which would give (40 / 16 + 1)
  // * 16 = 48. Sixteen spaces make it 56 bytes, so the ciphertext is 64 bytes.
  return encryptRaw(plain, key_, iv_);
}

std::vector<RecordedRequest> FakePortal::requests(const std::string& endpoint) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    // Matches on the path alone, so requests that carry a query still count for the endpoint.
    if (r.path == "/api/" + endpoint) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakePortal::endpointsCalled() const {
  std::vector<std::string> out;
  // Strips the leading "/api/" (five characters); a path outside it is kept whole.
  for (auto& r : server_.requests()) out.push_back(r.path.rfind("/api/", 0) == 0 ? r.path.substr(5) : r.path);
  return out;
}

}  // namespace movralin::testkit
