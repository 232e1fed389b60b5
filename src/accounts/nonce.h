#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// Fills `bytes` from a secure random source; answers 0, or the errno of the
// failure.
using RandomBytesSource = std::function<int(std::span<std::uint8_t> bytes)>;

// The system's secure random source: getrandom(2).
int systemRandomBytes(std::span<std::uint8_t> bytes);

// A random string of exactly `length` characters for sign-in nonces, PKCE
// verifiers and OAuth states. Characters come from a 64-character alphabet
// (digits, upper-case letters without "W", lower-case letters, "-", "." and
// "_"); random bytes of 64 or more are thrown away rather than reduced, so
// every character is equally likely. When the random source fails the program
// stops: a weaker nonce would be worse than none.
std::string randomNonceString(std::size_t length);
std::string randomNonceString(std::size_t length, const RandomBytesSource& source);

// SHA-256 of the UTF-8 bytes of `text`: the raw digest, and 64 lower-case hex digits.
std::array<std::uint8_t, 32> sha256Digest(std::string_view text);
std::string sha256(const std::string& text);
