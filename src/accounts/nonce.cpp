/*
 * Produces random strings for sign-in by rejection sampling over a 64-character alphabet, drawing
 * bytes in batches from a pluggable source that defaults to getrandom. It also computes SHA-256
 * through OpenSSL's EVP interface, both raw and as lower-case hex. A failing random source or
 * digest ends the program.
 */
#include "accounts/nonce.h"

#include "core/log.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <sys/random.h>

namespace {

// 64 characters, so one random byte below 64 picks one of them directly.
constexpr std::string_view kNonceAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._";
// The rejection test in randomNonceString depends on this length being exactly 64.
static_assert(kNonceAlphabet.size() == 64);

// Random bytes are drawn in batches of this many.
constexpr std::size_t kBatchSize = 16;

[[noreturn]] void stopForRandomFailure(int status) {
    logError("Unable to generate nonce. SecRandomCopyBytes failed with OSStatus " +
             std::to_string(status));
    std::abort();
}

}  // namespace

// getrandom may return fewer bytes than asked for, or be interrupted; the loop resumes where it
// stopped and gives up only on an error other than EINTR.
int systemRandomBytes(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        filled += static_cast<std::size_t>(got);
    }
    return 0;
}

std::string randomNonceString(std::size_t length) {
    return randomNonceString(length, systemRandomBytes);
}

std::string randomNonceString(std::size_t length, const RandomBytesSource& source) {
    std::string result;
    result.reserve(length);
    std::array<std::uint8_t, kBatchSize> batch{};
    // Only bytes below 64 are kept, about a quarter of each batch. A 43-character string therefore
    // needs roughly 43 / 4 ≈ 11 batches of 16 bytes. Bytes left in the last batch are discarded.
    while (result.size() < length) {
        if (const int status = source(batch); status != 0) {
            stopForRandomFailure(status);
        }
        for (const std::uint8_t byte : batch) {
            if (result.size() == length) {
                break;
            }
            if (byte < kNonceAlphabet.size()) {
                result.push_back(kNonceAlphabet[byte]);
            }
        }
    }
    return result;
}

std::array<std::uint8_t, 32> sha256Digest(std::string_view text) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    // EVP_Digest does the whole init/update/final sequence in one call.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size()) {
        logError("SHA-256 failed in libcrypto");
        std::abort();
    }
    return digest;
}

std::string sha256(const std::string& text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (const std::uint8_t byte : sha256Digest(text)) {
        // High nibble first: byte 0xa7 becomes "a7".
        hex.push_back(kHex[byte >> 4]);
        hex.push_back(kHex[byte & 0x0f]);
    }
    return hex;
}
