#pragma once
// The openssl command-line tool as an independent implementation of the
// envelope cipher (AES-128-ECB, PKCS#7), for tests that check the system's
// cipher texts against a standard one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::testing {

// The 16-byte key of a password (its first 16 bytes, the rest 0x01) in hex, for "-K".
std::string EnvelopeKeyHex(std::string_view APassword);

// Runs "openssl <args> -in <input file> -out <output file>" with the input in a
// fresh file of AWorkFolder; the output bytes, or nullopt when openssl failed.
std::optional<std::string> RunOpensslFilter(const std::vector<std::string>& AArgs, std::string_view AInput,
                                            const std::string& AWorkFolder);

// "openssl enc [-d] -aes-128-ecb -K <key>", optionally with Base64 ("-a -A") on
// the cipher side.
std::optional<std::string> OpensslEncrypt(std::string_view APlain, std::string_view APassword,
                                          const std::string& AWorkFolder, bool ABase64 = false);
std::optional<std::string> OpensslDecrypt(std::string_view ACipher, std::string_view APassword,
                                          const std::string& AWorkFolder, bool ABase64 = false);

}  // namespace kestrum::testing
