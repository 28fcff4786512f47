/*
 * Checks the signature of a xar installer package, reading the file only at offsets whose ranges
 * are checked first. The fixed header gives the sizes of the table of contents and the checksum
 * algorithm. The table is inflated with zlib and parsed as XML, and its checksum and signature
 * elements point into the heap, which starts right after the compressed table.
 * verifyPackageSignature then checks, in order: the stored checksum against a fresh digest of the
 * compressed table, the RSA signature over that checksum, the certificate chain to the PEM
 * anchors, the leaf's common name, and last every file's archived checksum. PackageFile is the one
 * reader that all steps share, and each failure returns at once with its reason.
 */
#include "update/package_signature.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "platform/files.h"
#include "update/certificates.h"
#include "update/xml_reader.h"

namespace movralin::update {
namespace {

// Bounds on what is read from a package: a table of contents is a few
// kilobytes; these only stop absurd sizes from becoming allocations.
constexpr std::uint64_t kMaxTocCompressed = 16u << 20;
// The uncompressed bound also caps the buffer that inflateToc allocates up front; both bounds keep
// the sizes within zlib's unsigned int counters.
constexpr std::uint64_t kMaxTocUncompressed = 8u << 20;
constexpr std::uint64_t kMaxSignature = 16u << 10;
constexpr std::uint32_t kXarMagic = 0x78617221;  // "xar!"
// Fixed part that readHeader decodes: magic at byte 0, header size at byte 4 (two bytes),
// compressed and uncompressed table sizes at bytes 8 and 16 (eight bytes each), checksum algorithm
// at byte 24 (four bytes); bytes 6 and 7 are not read.
constexpr std::size_t kXarHeaderMin = 28;

// --- The package file, read by position with every range checked. ---------

class PackageFile {
 public:
  Result<void> open(const std::string& path) {
    auto f = platform::ReadFile::open(path);
    if (!f) return fail(f.error());
    file_ = std::move(*f);
    return {};
  }

  // Zero while no file has been opened.
  std::uint64_t size() const { return file_ ? file_->size() : 0; }

  // Written as a subtraction so that off + len cannot overflow: with size 100, off 90 and len 20,
  // the test 20 <= 100 - 90 fails, and an off of 200 fails before the subtraction could wrap.
  bool inRange(std::uint64_t off, std::uint64_t len) const { return off <= size() && len <= size() - off; }

  Result<std::string> read(std::uint64_t off, std::uint64_t len) const {
    if (!inRange(off, len)) return fail("read past the end of the package");
    return file_->readAt(off, static_cast<std::size_t>(len));
  }

  // The digest of the bytes [off, off+len) of the file.
  Result<std::string> digest(const EVP_MD* md, std::uint64_t off, std::uint64_t len) const {
    if (!inRange(off, len)) return fail("read past the end of the package");
    // The unique_ptr frees the context on every return path.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return fail("digest init failed");
    // Hashing in 1 MiB pieces keeps memory flat however large a file's data is; off and len
    // advance by the bytes each read actually returned.
    constexpr std::uint64_t kChunk = 1 << 20;
    while (len > 0) {
      auto chunk = file_->readAt(off, static_cast<std::size_t>(std::min(len, kChunk)));
      if (!chunk) return fail(chunk.error());
      if (EVP_DigestUpdate(ctx.get(), chunk->data(), chunk->size()) != 1) return fail("digest failed");
      off += chunk->size();
      len -= chunk->size();
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLen = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &outLen) != 1) return fail("digest failed");
    // Returns the raw digest bytes (20 for SHA-1, 32 for SHA-256), not hex.
    return std::string(reinterpret_cast<char*>(out), outLen);
  }

 private:
  std::optional<platform::ReadFile> file_;
};

// Reads `bytes` bytes at `at` as a big-endian unsigned number, so the bytes 00 1C give 28; the
// caller must make sure the bytes exist.
std::uint64_t be(const std::string& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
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
  // Element text keeps the white space around it in the XML, so it is trimmed first; signs, hex
  // digits and any other characters are refused.
  std::string_view t = trimSpace((*child)->text);
  if (t.empty()) return fail(format("malformed table of contents: empty %s", n));
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fail(format("malformed table of contents: bad %s", n));
    unsigned d = static_cast<unsigned>(c - '0');
    // Refuses before multiplying whenever v * 10 + d would exceed 2^64 - 1: with v =
    // 1844674407370955161, d = 5 still fits (exactly the maximum), while d = 6 fails.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return fail(format("malformed table of contents: %s too large", n));
    }
    v = v * 10 + d;
  }
  return v;
}

// --- The package. ----------------------------------------------------------

struct Header {
  // Length of the whole header counted from byte 0; the compressed table of contents starts at
  // this offset.
  std::uint64_t size = 0;
  std::uint64_t tocCompressed = 0;
  std::uint64_t tocUncompressed = 0;
  std::string checksumName;  // from cksum_alg; empty when unsupported
  // 1 selects SHA-1 and 3 a digest named after the fixed part; any other value leaves checksumName
  // empty, which verifyPackageSignature then refuses.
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
  // The declared header must cover at least the fixed part and must fit inside the file.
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
  // The output buffer is allocated at exactly the declared size before inflating, so that size
  // must be nonzero and within the bound.
  if (declared == 0 || declared > kMaxTocUncompressed) return fail("malformed table of contents: bad size");
  std::string out(static_cast<std::size_t>(declared), '\0');
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail("malformed table of contents: inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A single call with Z_FINISH: because the buffer is exactly the declared size, a stream that
  // inflates to more fills the buffer and never reaches Z_STREAM_END.
  int rc = inflate(&zs, Z_FINISH);
  // The stream must end, produce exactly the declared bytes and consume all input, so trailing
  // bytes after the zlib stream are refused too; this is read before inflateEnd releases the
  // stream.
  bool whole = rc == Z_STREAM_END && zs.total_out == declared && zs.avail_in == 0;
  inflateEnd(&zs);
  // Z_BUF_ERROR and Z_OK only mean that input or output space ran out, which is reported below as
  // a size mismatch; any other code means a corrupt or non-zlib stream.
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
  // heapStart is at most the file size, because the table's range was checked first, so the
  // subtraction cannot wrap; keeping off within it also stops heapStart + off from overflowing
  // before inRange checks len.
  if (off > f.size() - heapStart || !f.inRange(heapStart + off, len)) {
    return fail(format("truncated package: %s lies past the end", what));
  }
  return HeapRange{heapStart + off, len};
}

// Every file's archived data (and extended attributes) must match the
// archived checksum that the signed table of contents records for it.
Result<void> verifyFileData(const PackageFile& f, std::uint64_t heapStart, const XmlNode& parent) {
  // Recurses into nested file elements so that entries inside directories are checked too; the XML
  // reader's nesting limit bounds the depth.
  for (const XmlNode* file : parent.all("file")) {
    for (const auto& part : file->children) {
      // Only data and ea children name heap ranges; other children are ignored, and a file with
      // neither is accepted.
      if (part.name != "data" && part.name != "ea") continue;
      std::string label = "file data";
      // The name serves only the error messages; without exactly one name element, the generic
      // label stays.
      if (auto names = file->all("name"); names.size() == 1) label = format("file data of %s", names[0]->text);
      auto off = number(part, "offset");
      if (!off) return fail(off.error());
      auto len = number(part, "length");
      if (!len) return fail(len.error());
      auto sum = only(part, "archived-checksum");
      if (!sum) return fail(sum.error());
      const std::string* style = (*sum)->attr("style");
      // Lowercasing lets "SHA1" and "sha1" select the same digest; a missing or unknown style
      // fails instead of skipping the check.
      const EVP_MD* md = style ? digestByName(toLowerAscii(*style)) : nullptr;
      if (md == nullptr) return fail(format("unsupported checksum style of %s", label));
      auto range = heapRange(f, heapStart, *off, *len, label);
      if (!range) return fail(range.error());
      auto d = f.digest(md, range->offset, range->size);
      if (!d) return fail(d.error());
      // The recorded text is trimmed and lowercased, then compared with the hex of a digest over
      // exactly `length` bytes at `offset` in the heap.
      if (toHex(*d) != toLowerAscii(trimSpace((*sum)->text))) return fail(format("checksum mismatch in %s", label));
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
  auto doc = readXml(*xml);
  if (!doc) return fail("malformed table of contents: " + doc.error().text);
  if (doc->name != "xar") return fail("malformed table of contents: root is not xar");
  auto toc = only(*doc, "toc");
  if (!toc) return fail(toc.error());

  // The checksum of the compressed table of contents, kept in the heap.
  auto checksum = only(**toc, "checksum");
  if (!checksum) return fail(checksum.error());
  const std::string* sumStyle = (*checksum)->attr("style");
  std::string style = sumStyle ? toLowerAscii(*sumStyle) : std::string();
  // Only sha1 and sha256 are accepted, and the header must name the same digest, so the header and
  // the table cannot disagree about what was hashed.
  if (style != "sha1" && style != "sha256") {
    return fail(format("unsupported table of contents checksum: %s", style.empty() ? "none" : style));
  }
  if (toLowerAscii(header->checksumName) != style) {
    return fail("malformed table of contents: checksum style does not match the header");
  }
  const EVP_MD* md = digestByName(style);
  auto sumOff = number(**checksum, "offset");
  if (!sumOff) return fail(sumOff.error());
  auto sumSize = number(**checksum, "size");
  if (!sumSize) return fail(sumSize.error());
  // The stored checksum must be exactly one digest long: 20 bytes for sha1, 32 for sha256.
  if (*sumSize != static_cast<std::uint64_t>(EVP_MD_get_size(md))) {
    return fail("malformed table of contents: checksum size does not fit its style");
  }

  // The signature.
  auto signatures = (*toc)->all("signature");
  if (signatures.empty()) return fail("package is not signed");
  if (signatures.size() > 1) return fail("malformed table of contents: several signatures");
  const XmlNode& sig = *signatures.front();
  const std::string* sigStyle = sig.attr("style");
  // Unlike the checksum style, this one is matched exactly, without lowercasing.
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
  // The first certificate is the leaf whose key signed; the others only serve as intermediates for
  // the chain.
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
  // The RSA signature must cover the stored checksum, now shown equal to the fresh digest; md
  // tells verifyRsa which digest that is.
  if (auto r = verifyRsa(certs.front().get(), md, *stored, *signature); !r) return r;

  // The anchors are loaded only after the signature check, so a package that fails earlier never
  // causes the PEM file to be read.
  auto anchors = loadAnchors(trustAnchorPemPath);
  if (!anchors) return fail(anchors.error());
  std::vector<X509Ptr> intermediates;
  // certs[0] stays in place as the leaf; the entries moved out after it are not used again.
  for (std::size_t i = 1; i < certs.size(); ++i) intermediates.push_back(std::move(certs[i]));
  if (auto r = verifyChain(certs.front().get(), intermediates, *anchors); !r) return r;

  auto cn = commonName(certs.front().get());
  if (!cn) return fail(cn.error());
  if (*cn != expectedSigner) return fail(format("package signed by another identity: %s", *cn));

  // File data is hashed last, after the signer is established, because the checksums it compares
  // against come from the table whose signature has just been checked.
  return verifyFileData(f, heapStart, **toc);
}

}  // namespace movralin::update
