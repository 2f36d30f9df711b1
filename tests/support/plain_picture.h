#pragma once
// A PNG of one colour, as a lab's banner picture in the tests.
#include <cstdint>
#include <string>

namespace kestrum::testing {

std::string PlainPng(int AWidth, int AHeight, std::uint8_t ARed, std::uint8_t AGreen, std::uint8_t ABlue);

}  // namespace kestrum::testing
