#include "platform/package_signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"
#include "platform/files.h"

namespace movralin::platform {
namespace {

// Bounds on what is read from a package: a table of contents is a few
// kilobytes; these only stop absurd sizes from becoming allocations.
constexpr std::uint64_t kMaxTocCompressed = 16u << 20;
constexpr std::uint64_t kMaxTocUncompressed = 8u << 20;
constexpr std::uint64_t kMaxSignature = 16u << 10;
constexpr int kMaxXmlDepth = 64;
constexpr std::size_t kMaxXmlElements = 100000;
constexpr std::uint32_t kXarMagic = 0x78617221;  // "xar!"
constexpr std::size_t kXarHeaderMin = 28;

// --- The package file, read by position with every range checked. ---------

class PackageFile {
 public:
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(format("open %s: %s", path, errnoText(errno)));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(format("stat %s: %s", path, errnoText(errno)));
    if (!S_ISREG(st.st_mode)) return fail(format("open %s: not a regular file", path));
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
  }

  std::uint64_t size() const { return size_; }

  bool inRange(std::uint64_t off, std::uint64_t len) const { return off <= size_ && len <= size_ - off; }

  Result<std::string> read(std::uint64_t off, std::uint64_t len) const {
    if (!inRange(off, len)) return fail("read past the end of the package");
    std::string out(static_cast<std::size_t>(len), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read package: " + errnoText(errno));
      if (n == 0) return fail("read package: unexpected end of file");
      done += static_cast<std::size_t>(n);
    }
    return out;
  }

  // The digest of the bytes [off, off+len) of the file.
  Result<std::string> digest(const EVP_MD* md, std::uint64_t off, std::uint64_t len) const {
    if (!inRange(off, len)) return fail("read past the end of the package");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail("digest init failed");
    std::vector<char> buf(1 << 20);
    while (len > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
      ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("read package: " + errnoText(errno));
      if (n == 0) return fail("read package: unexpected end of file");
      if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return fail("digest failed");
      off += static_cast<std::uint64_t>(n);
      len -= static_cast<std::uint64_t>(n);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &outLen) != 1) return fail("digest failed");
    return std::string(reinterpret_cast<char*>(out), outLen);
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

std::uint64_t be(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// --- A small reader for the machine-written XML of the table of contents. ---
// Elements, attributes, character data with the predefined and numeric
// entities, CDATA, comments and processing instructions; document type
// declarations are refused. Element names are kept without their prefix.

struct XmlNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<XmlNode> children;

  const std::string* attr(std::string_view key) const {
    for (const auto& a : attrs) {
      if (a.first == key) return &a.second;
    }
    return nullptr;
  }
  std::vector<const XmlNode*> all(std::string_view n) const {
    std::vector<const XmlNode*> out;
    for (const auto& c : children) {
      if (c.name == n) out.push_back(&c);
    }
    return out;
  }
};

class XmlReader {
 public:
  explicit XmlReader(std::string_view s) : s_(s) {}

  Result<XmlNode> document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (auto r = misc(); !r) return fail(r.error());
    if (!at("<")) return fail(err("no root element"));
    XmlNode root;
    if (auto r = element(root, 1); !r) return fail(r.error());
    if (auto r = misc(); !r) return fail(r.error());
    if (pos_ != s_.size()) return fail(err("content after the root element"));
    return root;
  }

 private:
  std::string err(std::string_view what) const { return format("%s at byte %d", what, pos_); }
  bool at(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void skipSpace() {
    while (pos_ < s_.size() && space(s_[pos_])) ++pos_;
  }

  Result<void> skipPast(std::string_view end) {
    std::size_t e = s_.find(end, pos_);
    if (e == std::string_view::npos) return fail(err("unterminated markup"));
    pos_ = e + end.size();
    return {};
  }

  // White space, comments and processing instructions outside the root.
  Result<void> misc() {
    for (;;) {
      skipSpace();
      if (at("<?")) {
        if (auto r = skipPast("?>"); !r) return r;
      } else if (at("<!--")) {
        if (auto r = skipPast("-->"); !r) return r;
      } else if (at("<!")) {
        return fail(err("document type declarations are not allowed"));
      } else {
        return {};
      }
    }
  }

  Result<std::string> name() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && !space(s_[pos_]) && s_[pos_] != '/' && s_[pos_] != '>' && s_[pos_] != '=' &&
           s_[pos_] != '<' && s_[pos_] != '"' && s_[pos_] != '\'' && s_[pos_] != '&') {
      ++pos_;
    }
    if (pos_ == start) return fail(err("name expected"));
    return std::string(s_.substr(start, pos_ - start));
  }

  static std::string localName(const std::string& n) {
    auto colon = n.find(':');
    return colon == std::string::npos ? n : n.substr(colon + 1);
  }

  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Decodes the entity at pos_ ('&' ... ';') into out.
  Result<void> entity(std::string& out) {
    std::size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos || semi - pos_ > 12) return fail(err("bad entity"));
    std::string_view e = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (e == "lt")
      out += '<';
    else if (e == "gt")
      out += '>';
    else if (e == "amp")
      out += '&';
    else if (e == "quot")
      out += '"';
    else if (e == "apos")
      out += '\'';
    else if (e.size() >= 2 && e[0] == '#') {
      bool hex = e[1] == 'x';
      std::string_view digits = e.substr(hex ? 2 : 1);
      if (digits.empty()) return fail(err("bad character reference"));
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
          d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          d = c - 'A' + 10;
        else
          return fail(err("bad character reference"));
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return fail(err("bad character reference"));
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(err("bad character reference"));
      appendUtf8(out, cp);
    } else {
      return fail(err("unknown entity"));
    }
    return {};
  }

  Result<void> element(XmlNode& node, int depth) {
    if (depth > kMaxXmlDepth) return fail(err("elements nested too deeply"));
    ++pos_;  // '<'
    auto qname = name();
    if (!qname) return fail(qname.error());
    node.name = localName(*qname);
    for (;;) {
      skipSpace();
      if (at("/>")) {
        pos_ += 2;
        return {};
      }
      if (at(">")) {
        ++pos_;
        break;
      }
      auto key = name();
      if (!key) return fail(key.error());
      skipSpace();
      if (!at("=")) return fail(err("'=' expected"));
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail(err("quoted value expected"));
      char quote = s_[pos_++];
      std::string value;
      for (;;) {
        if (pos_ >= s_.size()) return fail(err("unterminated attribute value"));
        char c = s_[pos_];
        if (c == quote) break;
        if (c == '<') return fail(err("'<' in attribute value"));
        if (c == '&') {
          if (auto r = entity(value); !r) return r;
        } else {
          value += c;
          ++pos_;
        }
      }
      ++pos_;
      if (node.attr(*key) != nullptr) return fail(err("duplicate attribute"));
      node.attrs.emplace_back(std::move(*key), std::move(value));
    }
    // Content up to the matching end tag.
    for (;;) {
      if (pos_ >= s_.size()) return fail(err("unexpected end of document"));
      char c = s_[pos_];
      if (c == '&') {
        if (auto r = entity(node.text); !r) return r;
      } else if (c != '<') {
        node.text += c;
        ++pos_;
      } else if (at("</")) {
        pos_ += 2;
        auto end = name();
        if (!end) return fail(end.error());
        if (*end != *qname) return fail(err("mismatched end tag"));
        skipSpace();
        if (!at(">")) return fail(err("'>' expected"));
        ++pos_;
        return {};
      } else if (at("<!--")) {
        if (auto r = skipPast("-->"); !r) return r;
      } else if (at("<![CDATA[")) {
        std::size_t start = pos_ + 9;
        std::size_t e = s_.find("]]>", start);
        if (e == std::string_view::npos) return fail(err("unterminated CDATA section"));
        node.text.append(s_.substr(start, e - start));
        pos_ = e + 3;
      } else if (at("<?")) {
        if (auto r = skipPast("?>"); !r) return r;
      } else if (at("<!")) {
        return fail(err("unexpected declaration"));
      } else {
        if (++elements_ > kMaxXmlElements) return fail(err("too many elements"));
        node.children.emplace_back();
        if (auto r = element(node.children.back(), depth + 1); !r) return r;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t elements_ = 0;
};

std::string_view trimmed(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The one child `n` of `parent`; an error when it is missing or repeated.
Result<const XmlNode*> only(const XmlNode& parent, std::string_view n) {
  auto found = parent.all(n);
  if (found.empty()) return fail(format("malformed table of contents: no %s in %s", n, parent.name));
  if (found.size() > 1) return fail(format("malformed table of contents: several %s in %s", n, parent.name));
  return found.front();
}

// The decimal number held by the one child `n` of `parent`.
Result<std::uint64_t> number(const XmlNode& parent, std::string_view n) {
  auto child = only(parent, n);
  if (!child) return fail(child.error());
  std::string_view t = trimmed((*child)->text);
  if (t.empty()) return fail(format("malformed table of contents: empty %s", n));
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fail(format("malformed table of contents: bad %s", n));
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return fail(format("malformed table of contents: %s too large", n));
    }
    v = v * 10 + d;
  }
  return v;
}

const EVP_MD* digestByName(std::string_view style) {
  if (style == "sha1") return EVP_sha1();
  if (style == "sha256") return EVP_sha256();
  if (style == "sha512") return EVP_sha512();
  if (style == "md5") return EVP_md5();
  return nullptr;
}

std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// --- OpenSSL helpers. ------------------------------------------------------

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string in;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') in += c;
  }
  std::string out(in.size() / 4 * 3 + 3, '\0');
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx) return fail("out of memory");
  EVP_DecodeInit(ctx.get());
  int n = 0;
  int fin = 0;
  if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) != 1) {
    return fail("bad base64");
  }
  out.resize(static_cast<std::size_t>(n + fin));
  return out;
}

Result<X509Ptr> certificateFromBase64(std::string_view text) {
  auto der = base64Decode(text);
  if (!der || der->empty()) return fail("invalid certificate in package: bad base64");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* end = p + der->size();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!cert || p != end) {
    ERR_clear_error();
    return fail("invalid certificate in package");
  }
  return cert;
}

Result<std::vector<X509Ptr>> loadAnchors(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return fail("cannot read trust anchor: " + pem.error().text);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return fail("out of memory");
  std::vector<X509Ptr> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
  ERR_clear_error();  // the read that ends the loop leaves "no start line"
  if (out.empty()) return fail(format("cannot read trust anchor: no certificate in %s", path));
  return out;
}

Result<std::string> commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (idx < 0) return fail("signing certificate has no common name");
  if (X509_NAME_get_index_by_NID(subject, NID_commonName, idx) >= 0) {
    return fail("signing certificate has several common names");
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) {
    ERR_clear_error();
    return fail("signing certificate has an unreadable common name");
  }
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return cn;
}

Result<void> verifyRsa(X509* leaf, const EVP_MD* md, const std::string& checksum, const std::string& signature) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    ERR_clear_error();
    return fail("signing certificate has no RSA key");
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
    return fail("signature check failed: " + opensslError());
  }
  int ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                           reinterpret_cast<const unsigned char*>(checksum.data()), checksum.size());
  ERR_clear_error();
  if (ok != 1) return fail("bad signature");
  return {};
}

Result<void> verifyChain(X509* leaf, const std::vector<X509Ptr>& intermediates, const std::vector<X509Ptr>& anchors) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                       [](STACK_OF(X509) * s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !untrusted || !ctx) return fail("out of memory");
  for (const auto& a : anchors) {
    if (X509_STORE_add_cert(store.get(), a.get()) != 1) return fail("cannot use trust anchor: " + opensslError());
  }
  // The trust file's certificates are the anchors, whether self-signed or not.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  for (const auto& c : intermediates) {
    if (sk_X509_push(untrusted.get(), c.get()) <= 0) return fail("out of memory");
  }
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    return fail("certificate check failed: " + opensslError());
  }
  int ok = X509_verify_cert(ctx.get());
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok != 1) return fail(format("untrusted signing certificate: %s", X509_verify_cert_error_string(code)));
  return {};
}

// --- The package. ----------------------------------------------------------

struct Header {
  std::uint64_t size = 0;
  std::uint64_t tocCompressed = 0;
  std::uint64_t tocUncompressed = 0;
  std::string checksumName;  // from cksum_alg; empty when unsupported
  std::uint32_t checksumAlg = 0;
};

Result<Header> readHeader(const PackageFile& f) {
  if (f.size() < kXarHeaderMin) return fail("not a xar archive");
  auto fixed = f.read(0, kXarHeaderMin);
  if (!fixed) return fail(fixed.error());
  if (be(*fixed, 0, 4) != kXarMagic) return fail("not a xar archive");
  Header h;
  h.size = be(*fixed, 4, 2);
  h.tocCompressed = be(*fixed, 8, 8);
  h.tocUncompressed = be(*fixed, 16, 8);
  h.checksumAlg = static_cast<std::uint32_t>(be(*fixed, 24, 4));
  if (h.size < kXarHeaderMin || !f.inRange(0, h.size)) return fail("invalid xar header");
  switch (h.checksumAlg) {
    case 1: h.checksumName = "sha1"; break;
    case 3: {
      // A named digest: NUL-terminated and NUL-padded to the header's end.
      if (h.size < 32 || h.size % 4 != 0) return fail("invalid xar header");
      auto all = f.read(0, h.size);
      if (!all) return fail(all.error());
      std::string_view rest = std::string_view(*all).substr(kXarHeaderMin);
      auto nul = rest.find('\0');
      if (nul == std::string_view::npos) return fail("invalid xar header");
      h.checksumName = std::string(rest.substr(0, nul));
      break;
    }
    default: break;
  }
  return h;
}

Result<std::string> inflateToc(const std::string& compressed, std::uint64_t declared) {
  if (declared == 0 || declared > kMaxTocUncompressed) return fail("malformed table of contents: bad size");
  std::string out(static_cast<std::size_t>(declared), '\0');
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail("malformed table of contents: inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  bool whole = rc == Z_STREAM_END && zs.total_out == declared && zs.avail_in == 0;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK) {
    return fail("malformed table of contents: not a zlib stream");
  }
  if (!whole) return fail("malformed table of contents: size does not match the header");
  return out;
}

struct HeapRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A range of the heap, checked against the file's end.
Result<HeapRange> heapRange(const PackageFile& f, std::uint64_t heapStart, std::uint64_t off, std::uint64_t len,
                            std::string_view what) {
  if (off > f.size() - heapStart || !f.inRange(heapStart + off, len)) {
    return fail(format("truncated package: %s lies past the end", what));
  }
  return HeapRange{heapStart + off, len};
}

// Every file's archived data (and extended attributes) must match the
// archived checksum that the signed table of contents records for it.
Result<void> verifyFileData(const PackageFile& f, std::uint64_t heapStart, const XmlNode& parent) {
  for (const XmlNode* file : parent.all("file")) {
    for (const auto& part : file->children) {
      if (part.name != "data" && part.name != "ea") continue;
      std::string label = "file data";
      if (auto names = file->all("name"); names.size() == 1) label = format("file data of %s", names[0]->text);
      auto off = number(part, "offset");
      if (!off) return fail(off.error());
      auto len = number(part, "length");
      if (!len) return fail(len.error());
      auto sum = only(part, "archived-checksum");
      if (!sum) return fail(sum.error());
      const std::string* style = (*sum)->attr("style");
      const EVP_MD* md = style ? digestByName(lower(*style)) : nullptr;
      if (md == nullptr) return fail(format("unsupported checksum style of %s", label));
      auto range = heapRange(f, heapStart, *off, *len, label);
      if (!range) return fail(range.error());
      auto d = f.digest(md, range->offset, range->size);
      if (!d) return fail(d.error());
      if (toHex(*d) != lower(trimmed((*sum)->text))) return fail(format("checksum mismatch in %s", label));
    }
    if (auto r = verifyFileData(f, heapStart, *file); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> verifyPackageSignature(const std::string& pkgPath, const std::string& trustAnchorPemPath,
                                    const std::string& expectedSigner) {
  PackageFile f;
  if (auto r = f.open(pkgPath); !r) return r;
  auto header = readHeader(f);
  if (!header) return fail(header.error());

  // The table of contents follows the header; the heap follows it.
  if (!f.inRange(header->size, header->tocCompressed)) return fail("truncated table of contents");
  if (header->tocCompressed == 0 || header->tocCompressed > kMaxTocCompressed) {
    return fail("malformed table of contents: bad size");
  }
  auto compressed = f.read(header->size, header->tocCompressed);
  if (!compressed) return fail(compressed.error());
  const std::uint64_t heapStart = header->size + header->tocCompressed;
  auto xml = inflateToc(*compressed, header->tocUncompressed);
  if (!xml) return fail(xml.error());
  auto doc = XmlReader(*xml).document();
  if (!doc) return fail("malformed table of contents: " + doc.error().text);
  if (doc->name != "xar") return fail("malformed table of contents: root is not xar");
  auto toc = only(*doc, "toc");
  if (!toc) return fail(toc.error());

  // The checksum of the compressed table of contents, kept in the heap.
  auto checksum = only(**toc, "checksum");
  if (!checksum) return fail(checksum.error());
  const std::string* sumStyle = (*checksum)->attr("style");
  std::string style = sumStyle ? lower(*sumStyle) : std::string();
  if (style != "sha1" && style != "sha256") {
    return fail(format("unsupported table of contents checksum: %s", style.empty() ? "none" : style));
  }
  if (lower(header->checksumName) != style) {
    return fail("malformed table of contents: checksum style does not match the header");
  }
  const EVP_MD* md = digestByName(style);
  auto sumOff = number(**checksum, "offset");
  if (!sumOff) return fail(sumOff.error());
  auto sumSize = number(**checksum, "size");
  if (!sumSize) return fail(sumSize.error());
  if (*sumSize != static_cast<std::uint64_t>(EVP_MD_get_size(md))) {
    return fail("malformed table of contents: checksum size does not fit its style");
  }

  // The signature.
  auto signatures = (*toc)->all("signature");
  if (signatures.empty()) return fail("package is not signed");
  if (signatures.size() > 1) return fail("malformed table of contents: several signatures");
  const XmlNode& sig = *signatures.front();
  const std::string* sigStyle = sig.attr("style");
  if (sigStyle == nullptr || *sigStyle != "RSA") {
    return fail(format("unsupported signature style: %s", sigStyle ? *sigStyle : std::string("none")));
  }
  auto sigOff = number(sig, "offset");
  if (!sigOff) return fail(sigOff.error());
  auto sigSize = number(sig, "size");
  if (!sigSize) return fail(sigSize.error());
  if (*sigSize == 0 || *sigSize > kMaxSignature) return fail("malformed table of contents: bad signature size");

  auto keyInfo = only(sig, "KeyInfo");
  if (!keyInfo) return fail(keyInfo.error());
  auto x509Data = only(**keyInfo, "X509Data");
  if (!x509Data) return fail(x509Data.error());
  auto certNodes = (*x509Data)->all("X509Certificate");
  if (certNodes.empty()) return fail("package signature carries no certificate");
  std::vector<X509Ptr> certs;
  for (const XmlNode* n : certNodes) {
    auto c = certificateFromBase64(n->text);
    if (!c) return fail(c.error());
    certs.push_back(std::move(*c));
  }

  // Checksum first: it ties the table of contents to what was signed.
  auto sumRange = heapRange(f, heapStart, *sumOff, *sumSize, "table of contents checksum");
  if (!sumRange) return fail(sumRange.error());
  auto stored = f.read(sumRange->offset, sumRange->size);
  if (!stored) return fail(stored.error());
  auto actual = f.digest(md, header->size, header->tocCompressed);
  if (!actual) return fail(actual.error());
  if (*stored != *actual) return fail("table of contents checksum mismatch");

  auto sigRange = heapRange(f, heapStart, *sigOff, *sigSize, "signature");
  if (!sigRange) return fail(sigRange.error());
  auto signature = f.read(sigRange->offset, sigRange->size);
  if (!signature) return fail(signature.error());
  if (auto r = verifyRsa(certs.front().get(), md, *stored, *signature); !r) return r;

  auto anchors = loadAnchors(trustAnchorPemPath);
  if (!anchors) return fail(anchors.error());
  std::vector<X509Ptr> intermediates;
  for (std::size_t i = 1; i < certs.size(); ++i) intermediates.push_back(std::move(certs[i]));
  if (auto r = verifyChain(certs.front().get(), intermediates, *anchors); !r) return r;

  auto cn = commonName(certs.front().get());
  if (!cn) return fail(cn.error());
  if (*cn != expectedSigner) return fail(format("package signed by another identity: %s", *cn));

  return verifyFileData(f, heapStart, **toc);
}

}  // namespace movralin::platform
