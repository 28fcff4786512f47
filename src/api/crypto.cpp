#include "api/crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace movralin::api {
namespace {

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The length of the longest prefix made of whole, valid 4-character groups;
// a group with "=" padding ends it.
size_t validGroups(std::string_view s) {
  size_t n = 0;
  while (n + 4 <= s.size()) {
    std::string_view g = s.substr(n, 4);
    if (!isBase64Char(g[0]) || !isBase64Char(g[1])) break;
    bool pad2 = g[2] == '=', pad3 = g[3] == '=';
    if (pad2 && !pad3) break;
    if (!pad2 && !isBase64Char(g[2])) break;
    if (!pad3 && !isBase64Char(g[3])) break;
    n += 4;
    if (pad3) break;
  }
  return n;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string PKCS5Padding(std::string_view data, size_t blockSize) {
  size_t n = blockSize - data.size() % blockSize;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

bool decryptableLength(size_t length) { return (length / 8 + 1) * 8 % 16 == 0; }

std::string decrypt(std::string_view text, std::string_view key, std::string_view iv) {
  if (!decryptableLength(text.size()) || key.size() != 16 || iv.size() != 16) return {};

  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Decoded bytes (padding groups add zero bytes) followed by zeros up to
  // the text's length; 3/4 of the groups' length always fits.
  std::string buf(text.size(), '\0');
  size_t groups = validGroups(clean);
  if (groups > 0) {
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()), reinterpret_cast<const unsigned char*>(clean.data()),
                    static_cast<int>(groups));
  }
  std::string padded = PKCS5Padding(buf, 8);

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {};
  std::string plain(padded.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n1,
                        reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) != 1) {
    return {};
  }
  plain.resize(static_cast<size_t>(n1 + n2));
  size_t lf = plain.find('\n');
  if (lf != std::string::npos) plain.resize(lf);
  return plain;
}

}  // namespace movralin::api
