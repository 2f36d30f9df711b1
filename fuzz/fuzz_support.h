#pragma once
// What the fuzz targets share: the simulated machine the decoders' programs run
// on, a logger that takes every level (so that what a decoder logs about its
// input is built too), and the inputs of decoders that sit behind a cipher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kestrum::fuzz {

// Once per process: a temporary machine root on the sim platform, removed at
// exit, and the logger at its finest level with a handler that drops the lines.
void PrepareProcess();
// That machine root, without a trailing slash.
const std::string& MachinePath();
// Writes a file below the machine root, making its folders.
void WriteMachineFile(const std::string& ARelative, std::string_view AContent);

// The fuzzer's bytes as text.
std::string_view AsText(const std::uint8_t* AData, std::size_t ASize);

// Decoders behind a cipher see little but "does not decrypt" from random bytes:
// an input whose first byte is odd has the rest encrypted under the key first,
// so that the decoder behind the decryption gets the text itself; an even first
// byte hands the rest over as it is.
TBytes CipherInput(const std::uint8_t* AData, std::size_t ASize, const TBytes& AKey);

// The input cut at each separator byte (at most AParts pieces, the last one
// takes the rest).
std::vector<std::string_view> Split(std::string_view AText, char ASeparator, std::size_t AParts);

}  // namespace kestrum::fuzz
