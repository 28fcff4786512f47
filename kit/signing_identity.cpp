/*
 * Creates X.509 certificates with OpenSSL for code-signing tests. A key is generated or read from
 * PEM, then makeCert fills in the serial, validity, names and extensions, signs with SHA-256 and
 * returns key and certificate as PEM. Roots and EC identities sign themselves, while issueIdentity
 * parses the issuer's PEM pair to sign a new leaf or intermediate. Every OpenSSL failure that is
 * checked becomes a runtime_error.
 */
#include "kit/signing_identity.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace movralin::testkit {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("signing identity: ") + what);
}

KeyPtr readKey(const std::string& pem) {
  // The memory BIO reads pem in place, and no passphrase is accepted.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  check(key != nullptr, "read key");
  return key;
}

CertPtr readCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  check(cert != nullptr, "read certificate");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The BIO's data is not NUL-terminated, so the returned length bounds the copy.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context names the issuer and the subject so that "hash" and "keyid" values can be computed
  // from their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `key` named `cn`, signed by `signKey` as `issuer`
// (nullptr: self-signed).
SigningIdentity makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* signKey,
                         const IdentityOptions& o) {
  CertPtr cert(X509_new(), X509_free);
  check(cert != nullptr, "new certificate");
  // The value 2 means X.509 version 3, which is what allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16-byte serial positive as an ASN.1 INTEGER.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Days become seconds from now: the defaults -1 and 30 give a start one day back and an end 30
  // days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.notAfterDays * 86400L);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Movralin Tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* iss = issuer ? issuer : cert.get();
  // The subject key identifier is added first because, for a self-signed certificate, the
  // authority key identifier is read from it.
  addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (o.ca) {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(cert.get(), iss, NID_ext_key_usage, "codeSigning");
  }
  // Signed by signKey, which is key itself for self-signed certificates.
  check(X509_sign(cert.get(), signKey, EVP_sha256()) > 0, "sign certificate");

  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
  // The key is written unencrypted, with no cipher and no passphrase.
  check(PEM_write_bio_PrivateKey(keyBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  check(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "write certificate");
  return {bioText(keyBio.get()), bioText(certBio.get())};
}

KeyPtr newRsaKey() {
  KeyPtr key(EVP_RSA_gen(1024), EVP_PKEY_free);
  check(key != nullptr, "generate RSA key");
  return key;
}

}  // namespace

SigningIdentity makeRootIdentity(const std::string& commonName) {
  KeyPtr key = newRsaKey();
  IdentityOptions o;
  o.ca = true;
  o.notAfterDays = 3650;
  return makeCert(key.get(), commonName, nullptr, key.get(), o);
}

SigningIdentity issueIdentity(const SigningIdentity& issuer, const std::string& commonName,
                              const IdentityOptions& options) {
  // A given keyPem lets several certificates share one key instead of generating a new one each
  // time.
  KeyPtr key = options.keyPem.empty() ? newRsaKey() : readKey(options.keyPem);
  KeyPtr issuerKey = readKey(issuer.keyPem);
  CertPtr issuerCert = readCert(issuer.certPem);
  return makeCert(key.get(), commonName, issuerCert.get(), issuerKey.get(), options);
}

SigningIdentity makeEcIdentity(const std::string& commonName) {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "generate EC key");
  // Default options give a self-signed, 30-day code-signing leaf that is not a CA.
  return makeCert(key.get(), commonName, nullptr, key.get(), IdentityOptions{});
}

std::string certificateDer(const std::string& certPem) {
  CertPtr cert = readCert(certPem);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, and OPENSSL_free releases it after the copy.
  int n = i2d_X509(cert.get(), &der);
  check(n > 0, "encode certificate");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace movralin::testkit
