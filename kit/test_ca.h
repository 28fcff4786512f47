// A certificate authority made by the test run: its key and certificate live
// in memory and in PEM files under a temporary directory, so TLS peers on
// loopback can be verified for real (CURLOPT_CAINFO, SSL_CTX files).
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace movralin::testkit {

// A certificate with its private key, as PEM texts and as files.
struct IssuedCert {
  std::string certPem;
  std::string keyPem;
  std::string certFile;
  std::string keyFile;
};

class TestCa {
 public:
  // A new self-signed CA (EC P-256) named `commonName`.
  explicit TestCa(const std::string& commonName = "Movralin Test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate, to be trusted by clients.
  const std::string& certPem() const;
  const std::string& certFile() const;

  // Issues a server certificate signed by this CA, with the given IP
  // addresses and DNS names as subject alternative names. Files are written
  // beside the CA's under `name` (.pem / .key).
  IssuedCert issue(const std::string& name, const std::vector<std::string>& ips,
                   const std::vector<std::string>& dnsNames) const;

  // The loopback server certificate: IP 127.0.0.1 and DNS localhost.
  IssuedCert issueLoopback() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One CA and loopback certificate shared by the whole test program (made on
// first use, thread-safe): key generation is the slow part of a TLS fixture.
const TestCa& sharedTestCa();
const IssuedCert& sharedLoopbackCert();

}  // namespace movralin::testkit
