/*
 * Assembles xar archives in memory for package tests and writes zip files with libzip. buildXar
 * lays out the heap as the checksum, an optional RSA signature, then each file's raw data, and
 * writes a table of contents recording those offsets. It compresses that table with zlib,
 * checksums the compressed bytes and signs the checksum. It may then tamper with the result before
 * prepending the binary header. writeZip stores entries uncompressed, with Unix types and
 * permissions.
 */
#include "kit/xar_builder.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace movralin::testkit {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("package builder: " + what);
}

const EVP_MD* digestOf(const std::string& style) {
  // Looked up by OpenSSL digest name, so checksumStyle must be a name such as "sha1" or "sha256".
  const EVP_MD* md = EVP_get_digestbyname(style.c_str());
  check(md != nullptr, "unknown digest " + style);
  return md;
}

std::string digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  check(EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) == 1, "digest");
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a NUL, e.g. 5 bytes need 8
  // characters and 9 bytes of room.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  // Wrapped like a machine-written certificate, to exercise line breaks.
  std::string wrapped;
  for (size_t i = 0; i < out.size(); i += 64) wrapped += out.substr(i, 64) + "\n";
  return wrapped;
}

std::string zlibCompress(const std::string& data) {
  // compressBound gives the worst-case size, and compress2 then sets n to the real length.
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  check(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), 9) == Z_OK,
        "compress");
  out.resize(n);
  return out;
}

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPtr readKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(key != nullptr, "read key");
  return key;
}

// RSA PKCS#1 v1.5 signature of a digest value made with `md`.
std::string signDigest(EVP_PKEY* key, const EVP_MD* md, const std::string& value) {
  // The value is already a digest: with PKCS#1 padding, EVP_PKEY_sign wraps it in a DigestInfo for
  // md and signs it without hashing again.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  check(ctx && EVP_PKEY_sign_init(ctx.get()) == 1, "sign init");
  check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1, "padding");
  check(EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1, "signature digest");
  size_t n = 0;
  // The first call, with a null buffer, only reports the maximum signature length.
  check(EVP_PKEY_sign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(value.data()), value.size()) == 1,
        "sign size");
  std::string sig(n, '\0');
  check(EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                      reinterpret_cast<const unsigned char*>(value.data()), value.size()) == 1,
        "sign");
  sig.resize(n);
  return sig;
}

void putBe(std::string& out, uint64_t v, int bytes) {
  // Big-endian, e.g. putBe(out, 0x1234, 2) appends 0x12 then 0x34.
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string header(const std::string& style, uint64_t tocCompressed, uint64_t tocUncompressed) {
  std::string name;
  // sha1 and md5 get the codes 1 and 2; any other style keeps 3 and carries its name after the
  // header.
  uint32_t alg = 3;
  if (style == "sha1") alg = 1;
  if (style == "md5") alg = 2;
  // The name is NUL-terminated and padded to a multiple of 4, so "sha256" takes 8 bytes.
  if (alg == 3) {
    name = style + '\0';
    while (name.size() % 4 != 0) name += '\0';
  }
  std::string h = "xar!";
  // The header size is the fixed 28 bytes (magic 4, size 2, version 2, two lengths of 8, algorithm
  // 4) plus the name, so 36 for "sha256".
  putBe(h, 28 + name.size(), 2);
  putBe(h, 1, 2);
  putBe(h, tocCompressed, 8);
  putBe(h, tocUncompressed, 8);
  putBe(h, alg, 4);
  return h + name;
}

}  // namespace

std::string buildXar(const XarSpec& pkg) {
  const EVP_MD* md = digestOf(pkg.checksumStyle);
  const uint64_t sumSize = static_cast<uint64_t>(EVP_MD_get_size(md));
  std::optional<KeyPtr> key;
  uint64_t sigSize = 0;
  if (pkg.signer) {
    key.emplace(readKey(pkg.signer->leaf.keyPem));
    // The signature length equals the RSA modulus size, 128 bytes for a 1024-bit key.
    sigSize = static_cast<uint64_t>(EVP_PKEY_get_size(key->get()));
  }

  // Heap: checksum, signature, then the files' data.
  std::string toc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar>\n <toc>\n";
  toc += "  <creation-time>2024-01-01T00:00:00</creation-time>\n";
  toc += "  <checksum style=\"" + pkg.checksumStyle + "\">\n   <offset>0</offset>\n   <size>" +
         std::to_string(sumSize) + "</size>\n  </checksum>\n";
  if (pkg.signer) {
    toc += "  <signature style=\"" + pkg.signatureStyle + "\">\n   <offset>" + std::to_string(sumSize) +
           "</offset>\n   <size>" + std::to_string(sigSize) + "</size>\n";
    toc += "   <KeyInfo xmlns=\"http://www.w3.org/2000/09/xmldsig#\">\n    <X509Data>\n";
    // The leaf certificate comes first, then chainPems in their given order.
    toc += "     <X509Certificate>" + base64(certificateDer(pkg.signer->leaf.certPem)) + "</X509Certificate>\n";
    for (const auto& pem : pkg.signer->chainPems) {
      toc += "     <X509Certificate>" + base64(certificateDer(pem)) + "</X509Certificate>\n";
    }
    toc += "    </X509Data>\n   </KeyInfo>\n  </signature>\n";
  }
  // e.g. sha1 with a 1024-bit key puts file data at 20 + 128 = 148. A first file of 10 bytes
  // occupies 148 to 157, and the next one starts at 158.
  const uint64_t filesStart = sumSize + sigSize;
  std::string fileHeap;
  int id = 1;
  for (const auto& [name, data] : pkg.files) {
    // File checksums are always SHA-1 of the raw data, whatever checksumStyle is. The data is
    // stored unencoded, so the archived and extracted sums are equal.
    std::string sum = hex(digest(EVP_sha1(), data));
    toc += "  <file id=\"" + std::to_string(id++) + "\">\n   <name>" + name + "</name>\n   <type>file</type>\n";
    toc += "   <data>\n    <offset>" + std::to_string(filesStart + fileHeap.size()) + "</offset>\n    <size>" +
           std::to_string(data.size()) + "</size>\n    <length>" + std::to_string(data.size()) + "</length>\n";
    toc += "    <encoding style=\"application/octet-stream\"/>\n";
    toc += "    <archived-checksum style=\"sha1\">" + sum + "</archived-checksum>\n";
    toc += "    <extracted-checksum style=\"sha1\">" + sum + "</extracted-checksum>\n   </data>\n  </file>\n";
    fileHeap += data;
  }
  toc += " </toc>\n</xar>\n";
  // editToc runs before compression, so the checksum and the signature cover the edited text.
  if (pkg.editToc) toc = pkg.editToc(toc);

  std::string compressed = zlibCompress(toc);
  std::string checksum = digest(md, compressed);
  std::string signature;
  // The signature covers the checksum bytes, not the table of contents itself.
  if (pkg.signer) signature = signDigest(key->get(), md, checksum);
  std::string heap = checksum + signature + fileHeap;

  if (pkg.tamper == XarTamper::TocEdited || pkg.tamper == XarTamper::TocResealed) {
    check(!pkg.files.empty(), "nothing to tamper with");
    std::string from = "<name>" + pkg.files.front().first + "</name>";
    auto pos = toc.find(from);
    check(pos != std::string::npos, "file name not in the table of contents");
    // Renames the first file's entry after sealing. For TocEdited the stored checksum is left as
    // it was, so it no longer matches.
    toc.replace(pos, from.size(), "<name>" + pkg.files.front().first + ".evil</name>");
    compressed = zlibCompress(toc);
    // TocResealed also stores the new checksum, while the signature still covers the old one.
    if (pkg.tamper == XarTamper::TocResealed) heap.replace(0, checksum.size(), digest(md, compressed));
  } else if (pkg.tamper == XarTamper::HeapData) {
    check(!fileHeap.empty(), "no file data to tamper with");
    // Flips the lowest bit of the first file's first byte; the non-empty check keeps filesStart
    // inside heap.
    heap[filesStart] = static_cast<char>(heap[filesStart] ^ 0x01);
  }
  // The header's lengths describe the final, possibly tampered, table of contents.
  return header(pkg.checksumStyle, compressed.size(), toc.size()) + compressed + heap;
}

void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  // ZIP_TRUNCATE replaces any existing archive at path.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  check(za != nullptr, "zip_open " + path);
  for (const auto& e : entries) {
    // With freep 0, libzip does not free e.data. The buffer is read at zip_close, which runs while
    // entries is still in scope.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    check(src != nullptr, "zip source");
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      zip_source_free(src);
      // zip_discard closes the archive without writing it, then check throws.
      zip_discard(za);
      check(false, "zip_file_add " + e.name);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    mode_t type = e.kind == ZipKind::Dir ? S_IFDIR : (e.kind == ZipKind::Symlink ? S_IFLNK : S_IFREG);
    // The Unix mode goes in the top 16 bits, e.g. a regular file with perm 0644 stores
    // (0100000|0644) << 16.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(type | e.perm) << 16);
  }
  check(zip_close(za) == 0, "zip_close " + path);
}

}  // namespace movralin::testkit
