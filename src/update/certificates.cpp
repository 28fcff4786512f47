#include "update/certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>

#include "core/format.h"
#include "platform/files.h"

namespace movralin::update {

const EVP_MD* digestByName(std::string_view style) {
  if (style == "sha1") return EVP_sha1();
  if (style == "sha256") return EVP_sha256();
  if (style == "sha512") return EVP_sha512();
  if (style == "md5") return EVP_md5();
  return nullptr;
}

namespace {

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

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
  auto pem = platform::readFile(path);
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

}  // namespace movralin::update
