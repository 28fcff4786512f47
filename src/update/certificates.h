// The OpenSSL side of an installer package's signature: base64, X.509
// certificates, their chain to trusted anchors, and RSA signatures.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace movralin::update {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The digest named by a package's checksum or signature style ("sha1",
// "sha256", "sha512", "md5"), or null.
const EVP_MD* digestByName(std::string_view style);

// Standard base64, white space allowed between the characters.
Result<std::string> base64Decode(std::string_view text);
// A DER certificate given in base64.
Result<X509Ptr> certificateFromBase64(std::string_view text);
// Every certificate of the PEM file at `path`.
Result<std::vector<X509Ptr>> loadAnchors(const std::string& path);
// The subject's common name.
Result<std::string> commonName(X509* cert);
// An RSA PKCS#1 v1.5 signature by `leaf`'s key over `checksum`, a digest made
// with `md`.
Result<void> verifyRsa(X509* leaf, const EVP_MD* md, const std::string& checksum, const std::string& signature);
// `leaf` chains through `intermediates` to one of `anchors` (and only those
// are trusted).
Result<void> verifyChain(X509* leaf, const std::vector<X509Ptr>& intermediates, const std::vector<X509Ptr>& anchors);

}  // namespace movralin::update
