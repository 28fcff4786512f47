// The control API's request path: the bytes one client sends, through the
// server's parser and limits, the stages, the routes and the three handlers
// of an App, without a socket (http::Server::serveBytes).
//
// The first byte sets the scene: bit 0 whether a state check has decided
// (else status probes for itself), bit 1 whether protection is off by the
// user (else on: enable then switches it on, disable off), bits 2-4 how many
// bytes the parser gets a read. The rest is what the client sends before it
// closes its side.
//
// Checks, against a plain parser without the server's limits:
// - every answer is one whole HTTP answer, framed by its Content-Length (no
//   body for HEAD), and only the last may close the connection;
// - every request that the plain parser reads whole before the first answer
//   that closes gets exactly one answer;
// - when no answer closes, every whole request was answered;
// - an answer that closes where the plain parser saw no reason to is a 500
//   (a request the server refuses to read), and one for bytes that hold no
//   whole request is a 500 too.
// A request that cannot be read may go unanswered when the client closes:
// Beast's parser misses the end of a header block when the request line's
// version field is shorter than "HTTP/1.1" and the block ends the bytes
// that have arrived ("GET x 2\r\n\r\n"); it waits for more, and the header
// time-out ends such a connection.
// Memory stays bounded by the run's -rss_limit_mb and -malloc_limit_mb.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_app.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kSegments[8] = {0, 1, 2, 3, 7, 100, 1460, 5000};

struct Sent {
  bool keepAlive = false;
  bool head = false;
};

// The requests that a parser without limits reads whole from `bytes`, in
// order; `rest` tells whether bytes were left after them (a part of a
// request, or one it cannot read).
struct Reference {
  std::vector<Sent> whole;
  bool rest = false;
};

Reference readPlain(std::string_view bytes) {
  Reference ref;
  while (!bytes.empty()) {
    bhttp::request_parser<bhttp::string_body> p;
    p.eager(true);
    p.header_limit(UINT32_MAX);
    p.body_limit(UINT64_MAX);
    std::size_t used = 0;
    beast::error_code ec;
    while (!p.is_done()) {
      std::size_t n = p.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more && n > 0 && used < bytes.size()) continue;
      break;
    }
    if (!p.is_done()) {
      ref.rest = true;
      return ref;
    }
    ref.whole.push_back(Sent{p.get().keep_alive(), p.get().method() == bhttp::verb::head});
    bytes.remove_prefix(used);
  }
  return ref;
}

struct Answer {
  int status = 0;
  bool close = false;
};

[[noreturn]] void finding(const std::string& what, std::string_view bytes, const std::vector<std::string>& answers) {
  std::fprintf(stderr, "control_api: %s\n%zu bytes sent, %zu answers:\n", what.c_str(), bytes.size(), answers.size());
  for (const auto& a : answers)
    std::fprintf(stderr, "---\n%.*s\n", static_cast<int>(std::min<std::size_t>(a.size(), 600)), a.data());
  std::abort();
}

// Reads one written answer: its header, then exactly Content-Length bytes
// of body, or none when it answers HEAD (unless it is the 500 for a request
// that could not be read, which always has its body).
bool readAnswer(const std::string& text, bool head, Answer& out) {
  bhttp::response_parser<bhttp::empty_body> p;
  p.eager(false);
  beast::error_code ec;
  std::size_t used = p.put(asio::buffer(text), ec);
  if (ec || !p.is_header_done()) return false;
  const auto& res = p.get();
  out.status = static_cast<int>(res.result_int());
  out.close = !res.keep_alive();
  std::size_t bodyBytes = text.size() - used;
  bool bodiless = out.status < 200 || out.status == 204 || out.status == 304;
  if (bodiless) return bodyBytes == 0 && res.find(bhttp::field::content_length) == res.end();
  auto length = p.content_length();
  if (!length) return false;
  if (head) return bodyBytes == 0 || (out.close && out.status == 500 && bodyBytes == *length);
  return bodyBytes == *length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using movralin::app::DisableReasonNone;
  using movralin::app::DisableReasonUser;
  auto& app = movralin::fuzz::fuzzApp();
  const std::uint8_t scene = data[0];
  app.checkStatusCnt = (scene & 1) != 0 ? 1 : 0;
  app.disabledBy = (scene & 2) != 0 ? DisableReasonUser : DisableReasonNone;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<std::string> answers = app.controlApiForTest().serveBytes(bytes, kSegments[(scene >> 2) & 7]);
  const Reference ref = readPlain(bytes);

  std::size_t k = 0;  // final answers so far
  Answer last;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const std::string& text = answers[i];
    if (text.rfind("HTTP/1.1 1", 0) == 0) {
      if (text != kContinue) finding("an interim answer other than 100 Continue", bytes, answers);
      continue;
    }
    if (last.close) finding("an answer after one that closed the connection", bytes, answers);
    bool head = k < ref.whole.size() && ref.whole[k].head;
    if (!readAnswer(text, head, last))
      finding("answer " + std::to_string(k + 1) + " is not one whole HTTP answer", bytes, answers);
    if (k < ref.whole.size() && !ref.whole[k].keepAlive && !last.close) {
      finding("answer " + std::to_string(k + 1) + " keeps a connection open that its request closes", bytes, answers);
    }
    ++k;
  }

  if (!last.close) {
    // Nothing refused: each whole request has its answer, and what is left
    // is at most the start of a request.
    if (k != ref.whole.size()) {
      finding(std::to_string(ref.whole.size()) + " whole requests got " + std::to_string(k) + " answers", bytes,
              answers);
    }
    return 0;
  }
  if (k > ref.whole.size() + 1 || (k == ref.whole.size() + 1 && !ref.rest)) {
    finding(std::to_string(k) + " answers for " + std::to_string(ref.whole.size()) + " whole requests", bytes, answers);
  }
  bool closeAsked = k <= ref.whole.size() && !ref.whole[k - 1].keepAlive;
  if (!closeAsked && last.status != 500) {
    finding("the connection closed after a " + std::to_string(last.status) + " answer that nothing asked to close",
            bytes, answers);
  }
  return 0;
}
