// Builders of update packages for tests: installer packages (xar archives,
// unsigned, signed with a test identity, or tampered with after signing) and
// the ZIP archives that carry them (hostile entries included).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/signing_identity.h"

namespace movralin::testkit {

// What is changed after the package was signed.
enum class XarTamper {
  None,
  TocEdited,    // a file name in the table of contents changed; the heap is kept
  TocResealed,  // the same, with the stored checksum brought up to date; the signature is kept
  HeapData,     // one byte of the first file's data flipped
};

struct XarSigner {
  SigningIdentity leaf;
  std::vector<std::string> chainPems;  // certificates carried after the leaf (intermediates)
};

struct XarSpec {
  std::vector<std::pair<std::string, std::string>> files{{"Distribution", "<installer-gui-script/>"}};
  std::string checksumStyle = "sha1";  // "sha1" or "sha256"; also sets the header's algorithm
  std::optional<XarSigner> signer;     // none: no signature element
  std::string signatureStyle = "RSA";
  XarTamper tamper = XarTamper::None;
  // Applied to the table of contents' XML before it is compressed and signed.
  std::function<std::string(std::string)> editToc;
};

// The bytes of a xar archive: header, zlib-compressed table of contents, heap
// (checksum, signature, then each file's data stored as it is).
std::string buildXar(const XarSpec& pkg);

enum class ZipKind { File, Dir, Symlink };

struct ZipEntry {
  std::string name;  // stored as it stands ("../x", "/abs", "a/" ...)
  std::string data;  // a symbolic link's data is its target
  ZipKind kind = ZipKind::File;
  mode_t perm = 0644;
};

// Writes a ZIP archive with libzip, entries stored uncompressed in the given
// order, with Unix permission bits and kinds.
void writeZip(const std::string& path, const std::vector<ZipEntry>& entries);

}  // namespace movralin::testkit
