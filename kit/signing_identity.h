// Code-signing identities made by the test run: RSA keys with certificates
// issued by a test root (directly or through an intermediate), as PEM texts.
// Keys are RSA-1024 so that a run makes them quickly; certificates may share
// a key (keyPem), which saves more.
#pragma once

#include <string>

namespace movralin::testkit {

// A private key with its certificate, both as PEM.
struct SigningIdentity {
  std::string keyPem;
  std::string certPem;
};

struct IdentityOptions {
  bool ca = false;          // a CA certificate (basic constraints CA:TRUE, keyCertSign)
  long notBeforeDays = -1;  // validity start, in days from now
  long notAfterDays = 30;   // validity end, in days from now
  std::string keyPem;       // the key to certify; empty: a new RSA key
};

// A self-signed RSA CA named `commonName`.
SigningIdentity makeRootIdentity(const std::string& commonName);

// An RSA certificate for `commonName` issued by `issuer`.
SigningIdentity issueIdentity(const SigningIdentity& issuer, const std::string& commonName,
                              const IdentityOptions& options = {});

// A self-signed EC P-256 certificate named `commonName` (a key that is not RSA).
SigningIdentity makeEcIdentity(const std::string& commonName);

// The DER bytes of a PEM certificate.
std::string certificateDer(const std::string& certPem);

}  // namespace movralin::testkit
