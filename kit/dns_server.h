// A DNS server on a loopback address for tests: UDP and TCP on one port,
// answers programmed per name and type, and a record of every query it got.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/https_server.h"
#include "settings.h"

namespace movralin::testkit {

class DnsServer {
 public:
  enum class Transport { Udp, Tcp };
  static constexpr uint16_t kA = 1;
  static constexpr uint16_t kAAAA = 28;

  enum Rcode : int { NoError = 0, ServFail = 2, NxDomain = 3, Refused = 5 };

  struct Answer {
    int rcode = NoError;
    // Records in the answer; each address text gives an A or AAAA record by
    // its own family.
    std::vector<std::string> addresses;
    bool drop = false;      // send nothing
    Duration delay{0};      // before answering (other queries are not held up)
    bool truncate = false;  // over UDP: the TC bit and no records; over TCP: the full answer

    static Answer addrs(std::vector<std::string> a, Duration delay = Duration(0)) {
      Answer r;
      r.addresses = std::move(a);
      r.delay = delay;
      return r;
    }
    static Answer code(int rcode) {
      Answer r;
      r.rcode = rcode;
      return r;
    }
    static Answer dropped() {
      Answer r;
      r.drop = true;
      return r;
    }
  };

  struct Query {
    std::string name;  // as asked, without the final dot
    uint16_t type;
    Transport transport;
    std::chrono::steady_clock::time_point at;
  };

  // Listens on "host:port" (IPv4; port 0 picks a port free for both UDP and
  // TCP). Throws std::runtime_error when it cannot.
  explicit DnsServer(const std::string& address = "127.0.0.1:0");
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // The answer for `name` (case-insensitive, final dot ignored) and `type`.
  void on(const std::string& name, uint16_t type, Answer answer);
  // A and AAAA answers for `name` from a mixed list of address texts; a
  // family without addresses answers with no records.
  void addresses(const std::string& name, const std::vector<std::string>& addrs, Duration delay = Duration(0));
  // Every name and type not programmed (by default NXDOMAIN). A name with an
  // answer for one type answers other types with no records.
  void fallback(Answer answer);

  // Keeps every answer back (queries are still recorded) until
  // releaseAnswers(), which sends those held, each no earlier than its delay.
  void holdAnswers();
  void releaseAnswers();

  std::vector<Query> queries() const;
  // Names of the queries of one type, in arrival order.
  std::vector<std::string> names(uint16_t type) const;
  void clearQueries();

  struct Impl;

 private:
  std::string host_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

const char* transportName(DnsServer::Transport t);

// Connectivity-check pages for tests: a plain-HTTP server on 127.0.0.1 with
// the three check paths, each answering 200, named by the hosts
// check1.test, check2.test and check3.test; publish() has a DnsServer
// resolve those hosts to 127.0.0.1. Other answers: http.on(...).
struct CheckPages {
  CheckPages();
  HttpsServer http;
  std::vector<std::string> hosts;
  std::vector<std::string> urls;  // for Settings::checkPages, in order
  void publish(DnsServer& dns) const;
};

}  // namespace movralin::testkit
