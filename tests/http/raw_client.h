// A raw HTTP/1.1 client over a loopback socket, for tests that must see the
// exact bytes: it sends what it is given and reads answers by their framing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movralin::testkit {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First field of that name (any case), or nullopt.
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
  std::string header(std::string_view name) const { return get(name).value_or(""); }
  bool has(std::string_view name) const { return get(name).has_value(); }
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port; ok() tells whether that worked. Reads give up
  // after a generous safety limit so that a fault fails a test instead of
  // hanging it.
  explicit RawConn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return connected_; }

  bool send(std::string_view raw) {
    while (!raw.empty()) {
      ssize_t n = ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      raw.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer. `head`: the answer to a HEAD request (no body follows).
  // A status of 0 means the connection ended or the bytes did not parse.
  RawResponse read(bool head = false) {
    RawResponse r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    std::string block = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t lineEnd = block.find("\r\n");
    std::string status = block.substr(0, lineEnd);
    // "HTTP/1.1 200 OK"
    if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) return r;
    r.status = std::atoi(status.c_str() + 9);
    r.reason = status.size() > 13 ? status.substr(13) : "";
    for (size_t pos = lineEnd + 2; pos < block.size();) {
      size_t next = block.find("\r\n", pos);
      std::string line = block.substr(pos, next - pos);
      pos = next + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return RawResponse{};
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    size_t len = static_cast<size_t>(std::atoll(r.header("Content-Length").c_str()));
    while (buf_.size() < len) {
      if (!fill()) return RawResponse{};
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  RawResponse request(std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::string_view body = {}) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    if (!body.empty()) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n";
    raw += body;
    if (!send(raw)) return RawResponse{};
    return read(method == "HEAD");
  }

  // True when the peer has closed the connection (after any buffered bytes).
  bool closedByPeer() {
    if (!buf_.empty()) return false;
    char ch;
    ssize_t n = ::recv(fd_, &ch, 1, 0);
    if (n == 1) buf_.push_back(ch);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  // Bytes received but not yet consumed by read().
  const std::string& pending() const { return buf_; }

  // Ends the sending side: the peer reads the end of the stream.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Every byte not yet consumed, up to the end of the stream (or the safety
  // limit).
  std::string readToEnd() {
    while (fill()) {
    }
    return std::exchange(buf_, std::string());
  }

 private:
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace movralin::testkit
