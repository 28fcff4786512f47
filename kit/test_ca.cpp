/*
 * Builds an EC P-256 certificate authority in memory and issues TLS server certificates from it.
 * The CA certificate and every issued pair are also written as PEM files into a TempDir owned by
 * the CA, so the files go when the CA is destroyed. sharedTestCa and sharedLoopbackCert each keep
 * one instance for the whole program.
 */
#include "kit/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

#include "kit/temp_dir.h"

namespace movralin::testkit {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The test kit may throw: a broken fixture ends the test with a clear message.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what + " failed");
}

PkeyPtr newKey() {
  // EVP_EC_gen yields null on failure, which check turns into an exception.
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "certificate extension");
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

X509Ptr newCert(EVP_PKEY* key, const std::string& cn, X509* issuer) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from one day before now to 365 days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With a null issuer the certificate is self-signed: the issuer name equals the subject name
  // just set.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer name");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  // The certificate is returned unsigned, so callers add their extensions and then sign it.
  return cert;
}

std::string certToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string keyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// Owns the directory, so ca.pem and every issued file live exactly as long as the TestCa.
struct TestCa::Impl {
  TempDir dir;
  PkeyPtr key;
  X509Ptr cert;
  std::string certPem;
  std::string certFile;
};

TestCa::TestCa(const std::string& commonName) : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = newCert(impl_->key.get(), commonName, nullptr);
  X509* c = impl_->cert.get();
  // The certificate is its own issuer here. The subject key identifier lets issued certificates
  // point back to it through the authority key identifier.
  addExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  addExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(c, c, NID_subject_key_identifier, "hash");
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "signing the CA");
  impl_->certPem = certToPem(c);
  // Written with the default mode 0644.
  impl_->certFile = impl_->dir.write("ca.pem", impl_->certPem);
}

TestCa::~TestCa() = default;

const std::string& TestCa::certPem() const { return impl_->certPem; }
const std::string& TestCa::certFile() const { return impl_->certFile; }

IssuedCert TestCa::issue(const std::string& name, const std::vector<std::string>& ips,
                         const std::vector<std::string>& dnsNames) const {
  PkeyPtr key = newKey();
  // The common name is the first DNS name, else the first IP, else name; for issueLoopback that is
  // "localhost".
  std::string cn = !dnsNames.empty() ? dnsNames.front() : (!ips.empty() ? ips.front() : name);
  X509Ptr cert = newCert(key.get(), cn, impl_->cert.get());
  X509* c = cert.get();
  X509* ca = impl_->cert.get();
  addExt(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExt(c, ca, NID_ext_key_usage, "serverAuth");
  addExt(c, ca, NID_subject_key_identifier, "hash");
  // Taken from the CA's subject key identifier set in the constructor.
  addExt(c, ca, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& dns : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  // With no IPs and no DNS names, no SAN extension is added.
  if (!san.empty()) addExt(c, ca, NID_subject_alt_name, san);
  check(X509_sign(c, impl_->key.get(), EVP_sha256()) > 0, "signing a certificate");

  IssuedCert out;
  out.certPem = certToPem(c);
  out.keyPem = keyToPem(key.get());
  // Reusing a name overwrites the earlier files in the CA's directory.
  out.certFile = impl_->dir.write(name + ".pem", out.certPem);
  // The private key file is readable by its owner only.
  out.keyFile = impl_->dir.write(name + ".key", out.keyPem, 0600);
  return out;
}

IssuedCert TestCa::issueLoopback() const { return issue("loopback", {"127.0.0.1"}, {"localhost"}); }

const TestCa& sharedTestCa() {
  // A function-local static is built once on first call, with thread-safe initialization, and
  // destroyed at program exit.
  static const TestCa ca;
  return ca;
}

const IssuedCert& sharedLoopbackCert() {
  // Issued by the shared CA on first call, so it verifies against sharedTestCa().certFile().
  static const IssuedCert cert = sharedTestCa().issueLoopback();
  return cert;
}

}  // namespace movralin::testkit
