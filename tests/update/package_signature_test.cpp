#include "update/package_signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>

#include "kit/signing_identity.h"
#include "kit/temp_dir.h"
#include "kit/xar_builder.h"

namespace movralin::update {
namespace {

using testkit::issueIdentity;
using testkit::SigningIdentity;
using testkit::XarSigner;
using testkit::XarSpec;
using testkit::XarTamper;

constexpr const char* kSigner = "Movralin Package Signer";

// Identities made once for the program: key generation is the slow part.
struct Identities {
  SigningIdentity root = testkit::makeRootIdentity("Movralin Test Root");
  SigningIdentity intermediate = issueIdentity(root, "Movralin Test Intermediate", {.ca = true});
  SigningIdentity leaf = issueIdentity(intermediate, kSigner);
  // Further certificates of the leaf's key.
  SigningIdentity otherName = issueIdentity(intermediate, "Someone Else", {.keyPem = leaf.keyPem});
  SigningIdentity expired =
      issueIdentity(intermediate, kSigner, {.notBeforeDays = -30, .notAfterDays = -1, .keyPem = leaf.keyPem});
  SigningIdentity direct = issueIdentity(root, kSigner, {.keyPem = leaf.keyPem});
  SigningIdentity otherRoot = testkit::makeRootIdentity("Other Root");
  SigningIdentity otherLeaf = issueIdentity(otherRoot, kSigner, {.keyPem = leaf.keyPem});
  SigningIdentity ec = testkit::makeEcIdentity(kSigner);
};

const Identities& ids() {
  static const Identities* i = new Identities();
  return *i;
}

XarSigner signedBy(const SigningIdentity& leaf, std::vector<std::string> chain) { return XarSigner{leaf, chain}; }

XarSpec goodSpec() {
  XarSpec s;
  s.files = {{"Distribution", "<installer-gui-script/>"}, {"Payload", std::string(5000, 'p')}};
  s.signer = signedBy(ids().leaf, {ids().intermediate.certPem});
  return s;
}

std::string replaceOnce(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  if (pos == std::string::npos) throw std::runtime_error("not in the table of contents: " + from);
  return s.replace(pos, from.size(), to);
}

void putBe(std::string& b, size_t at, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<char>(v & 0xFF);
}

class PackageSignature : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  std::string trust = tmp.write("trust.pem", ids().root.certPem);

  Result<void> check(const std::string& bytes, const std::string& signer = kSigner) {
    return verifyPackageSignature(tmp.write("p.pkg", bytes), trust, signer);
  }
};

TEST_F(PackageSignature, AcceptsPackagesOfTheExpectedSigner) {
  XarSpec sha256 = goodSpec();
  sha256.checksumStyle = "sha256";
  XarSpec direct = goodSpec();  // issued by the anchor itself, no intermediate carried
  direct.signer = signedBy(ids().direct, {});
  for (const XarSpec& pkg : {goodSpec(), sha256, direct}) {
    auto r = check(testkit::buildXar(pkg));
    EXPECT_TRUE(r) << pkg.checksumStyle << ": " << r.error().text;
  }
  // An intermediate named in the trust file is an anchor of its own.
  trust = tmp.write("intermediate.pem", ids().intermediate.certPem);
  auto r = check(testkit::buildXar(goodSpec()));
  EXPECT_TRUE(r) << r.error().text;
}

TEST_F(PackageSignature, RefusesPackagesNotSignedByTheExpectedSigner) {
  struct Case {
    const char* what;
    std::function<void(XarSpec&)> change;
    std::string error;
  } cases[] = {
      {"unsigned", [](XarSpec& s) { s.signer.reset(); }, "package is not signed"},
      {"another root", [](XarSpec& s) { s.signer = signedBy(ids().otherLeaf, {ids().otherRoot.certPem}); },
       "untrusted signing certificate: self-signed certificate in certificate chain"},
      {"intermediate missing", [](XarSpec& s) { s.signer = signedBy(ids().leaf, {}); },
       "untrusted signing certificate: unable to get local issuer certificate"},
      {"expired", [](XarSpec& s) { s.signer = signedBy(ids().expired, {ids().intermediate.certPem}); },
       "untrusted signing certificate: certificate has expired"},
      {"another name", [](XarSpec& s) { s.signer = signedBy(ids().otherName, {ids().intermediate.certPem}); },
       "package signed by another identity: Someone Else"},
      {"table of contents edited", [](XarSpec& s) { s.tamper = XarTamper::TocEdited; },
       "table of contents checksum mismatch"},
      {"checksum resealed", [](XarSpec& s) { s.tamper = XarTamper::TocResealed; }, "bad signature"},
      {"file data changed", [](XarSpec& s) { s.tamper = XarTamper::HeapData; },
       "checksum mismatch in file data of Distribution"},
      {"signature style", [](XarSpec& s) { s.signatureStyle = "DSA"; }, "unsupported signature style: DSA"},
      {"checksum style", [](XarSpec& s) { s.checksumStyle = "md5"; }, "unsupported table of contents checksum: md5"},
      {"no certificate",
       [](XarSpec& s) {
         s.editToc = [](std::string t) {
           auto a = t.find("<X509Certificate>");
           auto b = t.rfind("</X509Certificate>") + 18;
           return t.erase(a, b - a);
         };
       },
       "package signature carries no certificate"},
      {"certificate not base64",
       [](XarSpec& s) {
         s.editToc = [](std::string t) { return replaceOnce(t, "<X509Certificate>", "<X509Certificate>*"); };
       },
       "invalid certificate in package: bad base64"},
  };
  for (const auto& c : cases) {
    XarSpec pkg = goodSpec();
    c.change(pkg);
    auto r = check(testkit::buildXar(pkg));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }
}

TEST_F(PackageSignature, RefusesAKeyThatIsNotRsa) {
  // The trusted leaf carries an EC key; the signature slot holds an RSA
  // signature made by another key of the same name.
  XarSpec pkg = goodSpec();
  pkg.editToc = [](std::string t) {
    auto a = t.find("<X509Certificate>") + 17;
    auto b = t.find("</X509Certificate>");
    std::string der = testkit::certificateDer(ids().ec.certPem);
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    b64.resize(static_cast<size_t>(n));
    return t.replace(a, b - a, b64);
  };
  trust = tmp.write("ec.pem", ids().ec.certPem);
  auto r = check(testkit::buildXar(pkg));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "signing certificate has no RSA key");
}

TEST_F(PackageSignature, RefusesMalformedTablesOfContents) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> edit;
    std::string error;
  } cases[] = {
      {"mismatched tag", [](std::string t) { return replaceOnce(t, "</toc>", "</tic>"); }, "mismatched end tag"},
      {"document type",
       [](std::string t) { return replaceOnce(t, "<xar>", "<!DOCTYPE xar [<!ENTITY a \"b\">]><xar>"); },
       "document type declarations are not allowed"},
      {"unknown entity", [](std::string t) { return replaceOnce(t, "<name>Payload", "<name>&ext;Payload"); },
       "unknown entity"},
      {"two checksums",
       [](std::string t) {
         return replaceOnce(t, "<creation-time>",
                            "<checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum><creation-time>");
       },
       "several checksum in toc"},
      {"checksum offset not a number",
       [](std::string t) { return replaceOnce(t, "<offset>0</offset>", "<offset>-1</offset>"); }, "bad offset"},
      {"checksum beyond the file",
       [](std::string t) { return replaceOnce(t, "<offset>0</offset>", "<offset>18446744073709551600</offset>"); },
       "truncated package: table of contents checksum lies past the end"},
      {"offset overflows",
       [](std::string t) { return replaceOnce(t, "<offset>0</offset>", "<offset>99999999999999999999999</offset>"); },
       "offset too large"},
      {"checksum size of another digest",
       [](std::string t) { return replaceOnce(t, "<size>20</size>", "<size>32</size>"); },
       "checksum size does not fit its style"},
      {"file data beyond the file",
       [](std::string t) { return replaceOnce(t, "<length>5000</length>", "<length>18446744073709551615</length>"); },
       "truncated package: file data of Payload lies past the end"},
      {"nested too deeply",
       [](std::string t) {
         std::string open, close;
         for (int i = 0; i < 200; ++i) open += "<a>", close += "</a>";
         return replaceOnce(t, "<creation-time>", open + close + "<creation-time>");
       },
       "elements nested too deeply"},
      {"too many elements",
       [](std::string t) {
         std::string many;
         for (int i = 0; i < 100001; ++i) many += "<a/>";
         return replaceOnce(t, "<creation-time>", many + "<creation-time>");
       },
       "too many elements"},
      {"root element", [](std::string t) { return replaceOnce(replaceOnce(t, "<xar>", "<rax>"), "</xar>", "</rax>"); },
       "root is not xar"},
  };
  for (const auto& c : cases) {
    XarSpec pkg = goodSpec();
    pkg.editToc = c.edit;
    auto r = check(testkit::buildXar(pkg));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.what << ": " << r.error().text;
  }
}

TEST_F(PackageSignature, RefusesBrokenFiles) {
  const std::string good = testkit::buildXar(goodSpec());
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    std::string error;
  } cases[] = {
      {"empty", [] { return std::string(); }, "not a xar archive"},
      {"a ZIP archive", [] { return std::string("PK\x03\x04 not a package at all......"); }, "not a xar archive"},
      {"header only", [&] { return good.substr(0, 28); }, "truncated table of contents"},
      {"cut in the table of contents", [&] { return good.substr(0, 60); }, "truncated table of contents"},
      {"cut in the signature",
       [&] { return good.substr(0, good.size() - 5000 - std::string("<installer-gui-script/>").size() - 10); },
       "truncated package: signature lies past the end"},
      {"cut in the file data", [&] { return good.substr(0, good.size() - 1); },
       "truncated package: file data of Payload lies past the end"},
      {"huge table of contents",
       [&] {
         std::string b = good;
         putBe(b, 8, UINT64_MAX, 8);
         return b;
       },
       "truncated table of contents"},
      {"wrong uncompressed size",
       [&] {
         std::string b = good;
         uint64_t n = 0;
         for (int i = 16; i < 24; ++i) n = (n << 8) | uint8_t(b[i]);
         putBe(b, 16, n + 1, 8);
         return b;
       },
       "malformed table of contents: size does not match the header"},
      {"compressed bytes garbled",
       [&] {
         std::string b = good;
         for (int i = 28; i < 40; ++i) b[i] = 'x';
         return b;
       },
       "malformed table of contents: not a zlib stream"},
      {"header checksum algorithm differs",
       [&] {
         std::string b = good;
         putBe(b, 24, 2, 4);
         return b;
       },
       "malformed table of contents: checksum style does not match the header"},
      {"header size too small",
       [&] {
         std::string b = good;
         putBe(b, 4, 20, 2);
         return b;
       },
       "invalid xar header"},
  };
  for (const auto& c : cases) {
    auto r = check(c.bytes());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
  }
}

TEST_F(PackageSignature, RefusesMissingFilesAndTrust) {
  auto missing = verifyPackageSignature(tmp.file("none.pkg"), trust, kSigner);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + tmp.file("none.pkg") + ": No such file or directory");

  const std::string pkg = tmp.write("p.pkg", testkit::buildXar(goodSpec()));
  auto noTrust = verifyPackageSignature(pkg, tmp.file("none.pem"), kSigner);
  ASSERT_FALSE(noTrust);
  EXPECT_NE(noTrust.error().text.find("cannot read trust anchor: "), std::string::npos) << noTrust.error().text;

  auto emptyTrust = verifyPackageSignature(pkg, tmp.write("empty.pem", "no certificate here\n"), kSigner);
  ASSERT_FALSE(emptyTrust);
  EXPECT_EQ(emptyTrust.error().text, "cannot read trust anchor: no certificate in " + tmp.file("empty.pem"));

  // The signer's name is compared exactly.
  for (const char* name : {"movralin package signer", "Movralin Package Signer ", "Movralin Package"}) {
    auto r = verifyPackageSignature(pkg, trust, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, std::string("package signed by another identity: ") + kSigner);
  }
}

}  // namespace
}  // namespace movralin::update
