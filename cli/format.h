#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/clock.h"

namespace vantrel::cli {

// A JSON string literal, quotes included. Texts here are 8-bit (the firmware
// file's bytes), not UTF-8, so every byte from 80 up is written as the Latin-1
// code point \u00XX and the output is plain ASCII whatever the input.
std::string jsonString(std::string_view bytes);

// "41 42 43" with `separator` between the bytes, upper-case hex.
std::string hexBytes(std::span<const std::uint8_t> bytes, std::string_view separator = " ");

// The bytes as printable ASCII; every other byte becomes '.'.
std::string printableAscii(std::span<const std::uint8_t> bytes);

// An 8-bit text for a UTF-8 terminal: Latin-1 characters converted, control
// characters shown as '.', so no byte of a file can move the cursor.
std::string terminalText(std::string_view bytes);


}  // namespace vantrel::cli
