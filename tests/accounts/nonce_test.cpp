#include "accounts/nonce.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._";

// Hands out the given batches in order and counts the draws; each batch must
// be as long as the draw.
struct ScriptedBytes {
    explicit ScriptedBytes(std::vector<std::vector<std::uint8_t>> given = {})
        : batches(std::move(given)) {}

    std::vector<std::vector<std::uint8_t>> batches;
    std::size_t draws = 0;
    std::vector<std::size_t> sizes;

    RandomBytesSource source() {
        return [this](std::span<std::uint8_t> bytes) {
            sizes.push_back(bytes.size());
            const std::vector<std::uint8_t>& batch = batches.at(draws++);
            EXPECT_EQ(batch.size(), bytes.size());
            std::copy_n(batch.begin(), std::min(batch.size(), bytes.size()), bytes.begin());
            return 0;
        };
    }
};

std::vector<std::uint8_t> bytesFrom(int first) {
    std::vector<std::uint8_t> batch(16);
    for (int i = 0; i < 16; ++i) {
        batch[i] = static_cast<std::uint8_t>(first + i);
    }
    return batch;
}

TEST(NonceTest, SystemNoncesHaveTheLengthAskedAndOnlyAlphabetCharacters) {
    std::set<char> seen;
    for (int draw = 0; draw < 2000; ++draw) {
        const std::string nonce = randomNonceString(32);
        ASSERT_EQ(nonce.size(), 32u);
        for (const char c : nonce) {
            ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << "unexpected character " << c;
            ASSERT_NE(c, 'W');
        }
        seen.insert(nonce.begin(), nonce.end());
    }
    // 64,000 uniform characters: a character that never shows up is a fault,
    // not chance (the odds are about e^-1000).
    EXPECT_EQ(seen.size(), kAlphabet.size());
}

TEST(NonceTest, LengthsOtherThanABatch) {
    for (const std::size_t length : {0u, 1u, 15u, 16u, 17u, 43u, 128u}) {
        EXPECT_EQ(randomNonceString(length).size(), length) << length;
    }
}

TEST(NonceTest, EachByteBelow64PicksItsAlphabetCharacter) {
    ScriptedBytes bytes({bytesFrom(0), bytesFrom(16), bytesFrom(32), bytesFrom(48)});
    EXPECT_EQ(randomNonceString(64, bytes.source()), kAlphabet);
    EXPECT_EQ(bytes.draws, 4u);
    EXPECT_EQ(bytes.sizes, (std::vector<std::size_t>{16, 16, 16, 16}));
}

TEST(NonceTest, BytesOf64OrMoreAreDiscardedNotReduced) {
    // A modulo would turn 64 into "0", 65 into "1", 200 into "8", 255 into "_".
    ScriptedBytes bytes({{64, 65, 1, 127, 200, 2, 128, 255, 3, 64, 4, 100, 5, 6, 7, 8}});
    EXPECT_EQ(randomNonceString(8, bytes.source()), "12345678");
    EXPECT_EQ(bytes.draws, 1u);
}

TEST(NonceTest, ABatchWithNothingUsableLeadsToAnotherDraw) {
    const std::vector<std::uint8_t> useless(16, 64);
    const std::vector<std::uint8_t> allHigh{64,  70,  99,  127, 128, 150, 199, 200,
                                            201, 220, 230, 240, 250, 253, 254, 255};
    ScriptedBytes bytes({useless, allHigh, bytesFrom(10)});
    EXPECT_EQ(randomNonceString(4, bytes.source()), "ABCD");
    EXPECT_EQ(bytes.draws, 3u);
}

TEST(NonceTest, BytesPastTheNeededCountAreSkipped) {
    // 17 characters: a whole batch and one byte of the next; the rest of
    // that batch is not kept for a later nonce.
    ScriptedBytes bytes({bytesFrom(0), bytesFrom(20), bytesFrom(40)});
    EXPECT_EQ(randomNonceString(17, bytes.source()), "0123456789ABCDEFK");
    EXPECT_EQ(randomNonceString(2, bytes.source()), "fg");
    EXPECT_EQ(bytes.draws, 3u);
}

TEST(NonceTest, NoCharactersNoDraws) {
    ScriptedBytes bytes;
    EXPECT_EQ(randomNonceString(0, bytes.source()), "");
    EXPECT_EQ(bytes.draws, 0u);
}

TEST(NonceDeathTest, AFailingRandomSourceStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const RandomBytesSource failing = [](std::span<std::uint8_t>) { return EIO; };
    EXPECT_DEATH(
        {
            // Only the standard-error sink, so the message reaches the parent
            // and nothing goes to the system log.
            ScopedLogSinks sinks(LogSinks{nullptr, nullptr, defaultLogSinks().standardError});
            randomNonceString(32, failing);
        },
        "Unable to generate nonce\\. SecRandomCopyBytes failed with OSStatus 5\n");
}

TEST(Sha256Test, KnownDigests) {
    const struct {
        std::string text;
        std::string digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Computed with `printf '%s' 'текст' | sha256sum`: the UTF-8 bytes are hashed.
        {"текст", "ab15d5ab166623795265154b6c5aea0d7385b6c1c77fe8e5a0b27b7c46bf943e"},
        {"Привет, мир", "2a2e76364df5ab8f0441d9c88bf7688f7f565f0f6b92a877cc94263e123021e3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256(c.text), c.digest) << c.text;
    }
}

TEST(Sha256Test, HexIsTheRawDigestSpelledOut) {
    const auto digest = sha256Digest("abc");
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
}

}  // namespace
