// The box reply's encryption: base64 text of AES-128-CBC ciphertext whose
// plaintext is a JSON object followed by a line feed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace movralin::api {

// `data` followed by n bytes of value n, n = blockSize - len % blockSize
// (a whole block when the length is already a multiple). blockSize 1..255.
std::string PKCS5Padding(std::string_view data, size_t blockSize);

// Whether `decrypt` can work on a text of `length` bytes: the text's length
// padded to the next multiple of 8 (a whole 8 more when it is one) must
// split into 16-byte blocks, which fails when length % 16 is 0..7.
bool decryptableLength(size_t length);

// Decodes the base64 `text` (only CR and LF skipped; decoding stops at the
// first bad 4-character group and the error is disregarded) into a zeroed
// buffer of the text's own length, pads it with PKCS5Padding at block size
// 8, decrypts every byte with AES-128-CBC (no padding removal) under the 16
// ASCII bytes of `key` and `iv`, and gives the plaintext up to its first line
// feed, or all of it when there is none. Never fails: for a length that
// `decryptableLength` refuses, or a key or IV that is not 16 bytes long, the
// result is empty.
std::string decrypt(std::string_view text, std::string_view key, std::string_view iv);

}  // namespace movralin::api
