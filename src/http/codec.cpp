#include "http/codec.h"
#include "core/text.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <memory>

#include "http/pipeline.h"

namespace movralin::http {

std::string_view codingToken(Coding c) {
  switch (c) {
    case Coding::Brotli: return "br";
    case Coding::Gzip: return "gzip";
    case Coding::Deflate: return "deflate";
  }
  return "";
}

std::optional<Coding> codingFromToken(std::string_view token) {
  for (Coding c : {Coding::Brotli, Coding::Gzip, Coding::Deflate}) {
    if (equalFoldAscii(token, codingToken(c))) return c;
  }
  return std::nullopt;
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// zlib window bits: 15 for the zlib format, +16 for the gzip wrapper.
int windowBits(Coding c) { return c == Coding::Gzip ? 15 + 16 : 15; }

Result<std::string> zlibEncode(Coding c, std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, windowBits(c), 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("deflate init failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return fail("deflate failed");
  out.resize(zs.total_out);
  return out;
}

Result<std::string> zlibDecode(Coding c, std::string_view data, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, windowBits(c)) != Z_OK) return fail("inflate init failed");
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  for (;;) {
    std::size_t had = out.size();
    out.resize(had + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + had);
    zs.avail_out = static_cast<uInt>(kChunk);
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(had + (kChunk - zs.avail_out));
    if (out.size() > limit) return fail("decoded body too large");
    if (rc == Z_STREAM_END) {
      if (zs.avail_in != 0) return fail("trailing data after " + std::string(codingToken(c)) + " stream");
      return out;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return fail("truncated " + std::string(codingToken(c)) + " stream");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("invalid " + std::string(codingToken(c)) + " stream");
  }
}

Result<std::string> brotliEncode(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) return fail("brotli input too large");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

Result<std::string> brotliDecode(std::string_view data, std::size_t limit) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!st) return fail("brotli init failed");
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t availIn = data.size();
  std::string out;
  for (;;) {
    std::size_t had = out.size();
    out.resize(had + kChunk);
    auto* next = reinterpret_cast<uint8_t*>(out.data() + had);
    std::size_t availOut = kChunk;
    BrotliDecoderResult rc = BrotliDecoderDecompressStream(st.get(), &availIn, &in, &availOut, &next, nullptr);
    out.resize(had + (kChunk - availOut));
    if (out.size() > limit) return fail("decoded body too large");
    switch (rc) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (availIn != 0) return fail("trailing data after br stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return fail("truncated br stream");
      default: return fail("invalid br stream");
    }
  }
}

}  // namespace

Result<std::string> encode(Coding c, std::string_view data) {
  return c == Coding::Brotli ? brotliEncode(data) : zlibEncode(c, data);
}

Result<std::string> decode(Coding c, std::string_view data, std::size_t limit) {
  return c == Coding::Brotli ? brotliDecode(data, limit) : zlibDecode(c, data, limit);
}

}  // namespace movralin::http
