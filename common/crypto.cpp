/*
 * Implements the envelope cipher over OpenSSL together with MD5, HMAC-SHA-256, random numbers,
 * constant-time comparison and Base64. Encrypt pads the input to a whole number of 16-byte blocks
 * and Decrypt checks and strips that padding. RunEcb in between does only the raw AES-128-ECB over
 * whole blocks under the key from MakeKey. RandomNumber builds on RandomBytes. Base64 coding maps
 * 6-bit groups through one shared alphabet, which decoding also uses to reject foreign characters.
 */
#include "common/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

namespace kestrum {

namespace {

// The AES block size and also the key length, in bytes.
constexpr std::size_t kBlock = 16;
// Each character's position is its 6-bit value; AlphabetIndex searches this same string when
// decoding.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Frees the OpenSSL context on every path out of RunEcb, the throws included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Runs AES-128-ECB over whole blocks with OpenSSL's padding off; the envelope's
// own padding rules are applied by the callers.
TBytes RunEcb(const TBytes& input, const TBytes& password, bool encrypt) {
  const TBytes key = TCrypto::MakeKey(password);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0) != 1) {
    throw ECryptoError("Cipher initialisation failed");
  }
  // With OpenSSL's padding off, the input must be a whole number of blocks or the final step
  // fails; Encrypt pads and Decrypt checks the length to ensure it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One spare block of room, since OpenSSL may write up to a block beyond the input length; the
  // resize below trims to what was actually written.
  TBytes output(input.size() + kBlock);
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), output.data(), &written, input.data(),
                       static_cast<int>(input.size())) != 1) {
    throw ECryptoError("Cipher operation failed");
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), output.data() + written, &tail) != 1) {
    throw ECryptoError("Cipher operation failed");
  }
  output.resize(static_cast<std::size_t>(written + tail));
  return output;
}

TBytes ReadAll(std::istream& stream) {
  return TBytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// The character's position 0..63 in the alphabet; '=' and whitespace are not in it and raise.
int AlphabetIndex(char c) {
  const auto pos = kAlphabet.find(c);
  if (pos == std::string_view::npos) {
    throw EBase64Error("Invalid Base64 character");
  }
  return static_cast<int>(pos);
}

}  // namespace

TBytes ToBytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

std::string BytesToString(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TBytes TCrypto::MakeKey(const TBytes& Password) {
  // The password "abc" gives 'a', 'b', 'c' and then thirteen 0x01 bytes; a password over 16 bytes
  // is cut at 16, and an empty one leaves all sixteen 0x01.
  TBytes key(kBlock, 0x01);
  const std::size_t n = std::min(Password.size(), kBlock);
  std::copy_n(Password.begin(), n, key.begin());
  return key;
}

TBytes TCrypto::Encrypt(const TBytes& InputBytes, const TBytes& Password) {
  TBytes padded(InputBytes);
  // Always 1..16 bytes, each holding the pad length: 5 input bytes get eleven 0x0B bytes, and 16
  // bytes get a whole extra block of 0x10, so Decrypt always finds padding to strip.
  const std::size_t pad = kBlock - InputBytes.size() % kBlock;
  padded.insert(padded.end(), pad, static_cast<std::uint8_t>(pad));
  return RunEcb(padded, Password, true);
}

TBytes TCrypto::Encrypt(std::istream& InputStream, const TBytes& Password) {
  return Encrypt(ReadAll(InputStream), Password);
}

TBytes TCrypto::Decrypt(const TBytes& InputBytes, const TBytes& Password) {
  // Rejecting empty input also ensures at least one block, so plain.back() and the padding check
  // below stay inside the buffer.
  if (InputBytes.empty() || InputBytes.size() % kBlock != 0) {
    throw ECryptoError("Invalid file format");
  }
  TBytes plain = RunEcb(InputBytes, Password, false);
  // Padding is valid only when its last byte p lies in 1..16 and the last p bytes all equal p.
  const std::uint8_t pad = plain.back();
  if (pad < 1 || pad > kBlock ||
      !std::all_of(plain.end() - pad, plain.end(), [pad](std::uint8_t b) { return b == pad; })) {
    throw ECryptoError("Invalid padding");
  }
  plain.resize(plain.size() - pad);
  return plain;
}

TBytes TCrypto::Decrypt(std::istream& InputStream, const TBytes& Password) {
  // clear() lets seekg rewind a stream left at eof or failed by an earlier read.
  InputStream.clear();
  InputStream.seekg(0);
  return Decrypt(ReadAll(InputStream), Password);
}

TBytes TCrypto::RandomBytes(std::size_t ACount) {
  TBytes bytes(ACount);
  // A zero count returns an empty vector without calling OpenSSL.
  if (ACount > 0 && RAND_bytes(bytes.data(), static_cast<int>(ACount)) != 1) {
    throw ECryptoError("No random numbers from the system");
  }
  return bytes;
}

std::uint32_t TCrypto::RandomNumber(std::uint32_t AMax) {
  // For the full 32-bit range the range would be 2^32 and no value needs rejecting, so four bytes
  // are used directly.
  if (AMax == 0xFFFFFFFFu) {
    const TBytes b = RandomBytes(4);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  // Rejection sampling keeps every value equally likely.
  const std::uint64_t range = std::uint64_t{AMax} + 1;
  // limit is the largest multiple of range not above 2^32, and values at or beyond it are drawn
  // again. For AMax 65534 the range is 65535 and 2^32 mod 65535 is 1, so only 4294967295 is
  // rejected.
  const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % range);
  while (true) {
    const TBytes b = RandomBytes(4);
    const std::uint64_t value =
        (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
    if (value < limit) return static_cast<std::uint32_t>(value % range);
  }
}

bool TCrypto::SameSecret(std::string_view A, std::string_view B) {
  // CRYPTO_memcmp compares every byte whatever the position of the first difference; it is reached
  // only for equal lengths.
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

TBytes TCrypto::HmacSha256(const TBytes& AKey, const TBytes& AData) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // HMAC returns null on failure; size receives the digest length, 32 for SHA-256.
  if (::HMAC(EVP_sha256(), AKey.data(), static_cast<int>(AKey.size()), AData.data(), AData.size(), digest.data(),
             &size) == nullptr) {
    throw ECryptoError("HMAC-SHA-256 failed");
  }
  return TBytes(digest.begin(), digest.begin() + size);
}

TBytes TCrypto::CalculateMD5(const TBytes& AValue) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(AValue.data(), AValue.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    throw ECryptoError("MD5 failed");
  }
  return TBytes(digest.begin(), digest.begin() + length);
}

TBytes TCrypto::CalculateMD5(std::string_view AValue) { return CalculateMD5(ToBytes(AValue)); }

std::string TBase64::EncodeBase64(const TBytes& inBytes) {
  std::string out;
  // The exact output length: each started group of 3 bytes becomes 4 characters, so 4 bytes give
  // 8.
  out.reserve((inBytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= inBytes.size(); i += 3) {
    // The bytes are promoted to int before shifting, so v holds the group's 24 bits.
    const std::uint32_t v = (inBytes[i] << 16) | (inBytes[i + 1] << 8) | inBytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = inBytes.size() - i;
  // One leftover byte gives two characters and "==": 'M' (0x4D) becomes 0x4D0000, whose 6-bit
  // groups 19 and 16 give "TQ==". Two leftover bytes give three characters and '='.
  if (rest == 1) {
    const std::uint32_t v = inBytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (inBytes[i] << 16) | (inBytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string TBase64::EncodeBase64(std::string_view inStr) { return EncodeBase64(ToBytes(inStr)); }

TBytes TBase64::DecodeBase64(std::string_view CinLine) {
  TBytes out;
  out.reserve(CinLine.size() / 4 * 3);
  // The loop stops before a tail shorter than four characters, which is dropped.
  for (std::size_t i = 0; i + 4 <= CinLine.size(); i += 4) {
    const std::string_view g = CinLine.substr(i, 4);
    // '=' as the third character marks a group of one byte and as the fourth a group of two; '='
    // anywhere else reaches AlphabetIndex and raises. "TQ==" decodes back to the single byte 0x4D.
    const bool oneByte = g[2] == '=';
    const bool twoBytes = !oneByte && g[3] == '=';
    std::uint32_t v = (AlphabetIndex(g[0]) << 18) | (AlphabetIndex(g[1]) << 12);
    if (!oneByte) v |= AlphabetIndex(g[2]) << 6;
    if (!oneByte && !twoBytes) v |= AlphabetIndex(g[3]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (!oneByte) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (!oneByte && !twoBytes) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace kestrum
