// Signature check of an installer package before it is handed to the system
// installer.
#pragma once

#include <string>

#include "core/error.h"

namespace movralin::update {

// Checks that the installer package at `pkgPath` (a xar archive) is signed by
// `expectedSigner`:
//  - the table of contents (zlib-compressed XML) inflates to its declared
//    size and names a checksum ("sha1" or "sha256", agreeing with the header)
//    and an "RSA" signature, both stored in the heap;
//  - the stored checksum equals the hash of the compressed table of contents;
//  - the signature is an RSA PKCS#1 v1.5 signature over that checksum with the
//    first certificate of the signature's X509Data (the leaf);
//  - the leaf chains, through the other certificates of the package, up to a
//    certificate of the PEM file `trustAnchorPemPath` (only those are trusted);
//  - the leaf's subject common name equals `expectedSigner` byte for byte;
//  - every file's archived data matches its archived checksum, so that the
//    signature covers the whole content.
// Anything else (missing or unreadable file, not a xar, truncated or malformed
// table of contents, no signature, unsupported styles, broken chain, another
// signer, checksum mismatch, bad signature) gives an error naming the reason.
Result<void> verifyPackageSignature(const std::string& pkgPath, const std::string& trustAnchorPemPath,
                                    const std::string& expectedSigner);

}  // namespace movralin::update
