/*
 * Checks the crypto module's AES-128 file cipher, MD5 digest and Base64 codec against fixed
 * vectors and round trips. The cipher tests fix how a password becomes a sixteen-byte key, how
 * padding sets the cipher length, and that stream and byte inputs give the same result. They also
 * fix which error text each bad input raises. Two local helpers turn hex text into bytes and back,
 * so expected values can be written as hex.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrum {
namespace {

TBytes Hex(std::string_view hex) {
  TBytes out;
  // Reads two hex digits per step. An odd final digit is dropped because the loop needs both, and
  // std::stoi throws on a pair that is not hex.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const TBytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // Writes the high nibble first, so each byte becomes exactly two lowercase digits and the
    // output compares directly with hex written in the tests.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

TEST(CryptoKey, PasswordOverwritesOnesAndIsCutAtSixteenBytes) {
  // An empty password leaves the key as sixteen 0x01 bytes. The next check shows a short password
  // replacing only the leading bytes of that key.
  EXPECT_EQ(TCrypto::MakeKey({}), TBytes(16, 0x01));
  EXPECT_EQ(TCrypto::MakeKey(ToBytes("abc")), Hex("61626301010101010101010101010101"));
  const TBytes twenty = ToBytes("0123456789abcdefghij");
  const TBytes sixteen(twenty.begin(), twenty.begin() + 16);
  EXPECT_EQ(TCrypto::MakeKey(twenty), TCrypto::MakeKey(sixteen));
  // Equal cipher texts also show that Encrypt is deterministic for a given key: no random value
  // enters the output.
  EXPECT_EQ(TCrypto::Encrypt(ToBytes("x"), twenty), TCrypto::Encrypt(ToBytes("x"), sixteen));
}

TEST(CryptoCipher, FirstBlockIsPlainAes128OfTheKnownVector) {
  // The published AES-128 example: with a 16-byte password the key is the password itself.
  const TBytes key = Hex("000102030405060708090a0b0c0d0e0f");
  const TBytes cipher = TCrypto::Encrypt(Hex("00112233445566778899aabbccddeeff"), key);
  // A sixteen-byte plain text gains a whole padding block, so the cipher is two blocks. Only the
  // first is compared with the vector.
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(ToHex(TBytes(cipher.begin(), cipher.begin() + 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(CryptoCipher, LengthsFollowPadding) {
  const TBytes password = ToBytes("secret");
  struct Case {
    std::size_t plain, cipher;
  };
  // Padding always adds 1 to 16 bytes. Empty input gets a full block, 15 bytes get one byte, 16
  // get a whole extra block, and 100 = 6·16 + 4 get twelve, giving 112.
  for (const Case c : {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}, Case{100, 112}}) {
    TBytes plain(c.plain);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    const TBytes cipher = TCrypto::Encrypt(plain, password);
    EXPECT_EQ(cipher.size(), c.cipher) << c.plain;
    EXPECT_EQ(TCrypto::Decrypt(cipher, password), plain) << c.plain;
  }
  // Nothing encrypts to the one block of sixteen 0x10 bytes.
  const TBytes fullPadBlock = TCrypto::Encrypt(TBytes(16, 0x10), password);
  // The first cipher block depends only on the first plain block and the key, so the empty input's
  // single padding block equals the first block of this encryption.
  EXPECT_EQ(TCrypto::Encrypt(TBytes{}, password), TBytes(fullPadBlock.begin(), fullPadBlock.begin() + 16));
}

TEST(CryptoCipher, StreamsMatchBytesAndDecryptRewinds) {
  const TBytes password = ToBytes("pw");
  std::istringstream plain("hello stream");
  const TBytes cipher = TCrypto::Encrypt(plain, password);
  EXPECT_EQ(cipher, TCrypto::Encrypt(ToBytes("hello stream"), password));
  std::istringstream cipherStream(BytesToString(cipher));
  cipherStream.seekg(5);  // a caller that left the stream elsewhere
  // Decrypt reads the stream from its start, not from where the caller left it, so the seek to 5
  // changes nothing.
  EXPECT_EQ(BytesToString(TCrypto::Decrypt(cipherStream, password)), "hello stream");
}

TEST(CryptoCipher, BadCipherTextIsAnErrorNeverGarbage) {
  const TBytes password = ToBytes("right");
  const TBytes cipher = TCrypto::Encrypt(ToBytes("some settings text"), password);
  struct Case {
    const char* name;
    TBytes input;
    TBytes password;
    const char* error;
  };
  // Inputs that are empty or not a whole number of blocks fail with the format error. A text of
  // correct length under the wrong key decrypts to a last block whose padding fails the check.
  const Case cases[] = {
      {"empty", {}, password, "Invalid file format"},
      {"truncated", TBytes(cipher.begin(), cipher.end() - 3), password, "Invalid file format"},
      {"one byte", TBytes(1, 0x42), password, "Invalid file format"},
      {"wrong key", cipher, ToBytes("wrong"), "Invalid padding"},
  };
  for (const auto& c : cases) {
    try {
      TCrypto::Decrypt(c.input, c.password);
      // Reached only if Decrypt returned normally, which counts as a failure for every case.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ECryptoError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(CryptoCipher, PaddingMustBeOneToSixteenEqualBytes) {
  // Build last blocks with chosen padding by encrypting whole blocks and dropping the real padding block.
  const TBytes password = ToBytes("k");
  // Encrypting one block yields two blocks. Keeping the first drops the added padding block, so on
  // decryption the chosen last bytes of the kept block are read as its padding.
  auto cipherOfBlock = [&](TBytes block) {
    TBytes c = TCrypto::Encrypt(block, password);
    c.resize(16);
    return c;
  };
  TBytes good(16, 'a');
  good[15] = 2;
  good[14] = 2;
  // Two trailing bytes of value 2 mark two padding bytes, leaving 14.
  EXPECT_EQ(TCrypto::Decrypt(cipherOfBlock(good), password).size(), 14u);

  // 0 is below the allowed range, 17 and 255 are above sixteen, and {2, 3} claims two padding
  // bytes that disagree. Each must throw.
  for (auto [last, beforeLast] : {std::pair{0, 0}, {17, 17}, {2, 3}, {255, 255}}) {
    TBytes bad(16, 'a');
    bad[15] = static_cast<std::uint8_t>(last);
    bad[14] = static_cast<std::uint8_t>(beforeLast);
    EXPECT_THROW(TCrypto::Decrypt(cipherOfBlock(bad), password), ECryptoError) << last;
  }
}

TEST(Md5, KnownVectorAndItsPasswordHashForm) {
  EXPECT_EQ(ToHex(TCrypto::CalculateMD5(std::string_view("abc"))), "900150983cd24fb0d6963f7d28e17f72");
  // The password-hash form is the Base64 text of the raw sixteen-byte digest, not of its hex
  // spelling.
  EXPECT_EQ(TBase64::EncodeBase64(TCrypto::CalculateMD5(std::string_view("abc"))), "kAFQmDzST7DWlj99KOF/cg==");
  // The empty input still yields a full sixteen-byte digest.
  EXPECT_EQ(ToHex(TCrypto::CalculateMD5(TBytes{})), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Base64, EncodeAndDecodeTable) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  // One and two leftover bytes give two and three characters plus '=' padding, so every encoded
  // length is a multiple of four.
  for (const Case c : {Case{"", ""}, Case{"M", "TQ=="}, Case{"Ma", "TWE="}, Case{"Man", "TWFu"},
                       Case{"Many hands", "TWFueSBoYW5kcw=="}}) {
    EXPECT_EQ(TBase64::EncodeBase64(std::string_view(c.plain)), c.encoded);
    EXPECT_EQ(BytesToString(TBase64::DecodeBase64(c.encoded)), c.plain);
  }
  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // All 256 byte values survive the round trip, which covers every index of the alphabet.
  EXPECT_EQ(TBase64::DecodeBase64(TBase64::EncodeBase64(all)), all);
}

TEST(Base64, ShortRemainderIsIgnoredAndForeignCharactersRejected) {
  // A trailing group shorter than four characters is dropped without error. "TWF" yields nothing,
  // and "TWFuTW" yields only the first group's three bytes.
  EXPECT_TRUE(TBase64::DecodeBase64("TWF").empty());
  EXPECT_EQ(BytesToString(TBase64::DecodeBase64("TWFuTW")), "Man");
  EXPECT_THROW(TBase64::DecodeBase64("TW*u"), EBase64Error);
  // '=' in the second place of a group is rejected, just like a character outside the alphabet.
  EXPECT_THROW(TBase64::DecodeBase64("T===") , EBase64Error);
}

}  // namespace
}  // namespace kestrum
