/*
 * Implements the UTF-8 helpers declared in event_lines.h. Every check goes through
 * readUtf8Sequence; validPrefixLength is the shared fast scan behind isValidUtf8 and
 * Utf8ChunkDecoder::decode. Trimming walks whole characters inward from each end and stops at the
 * first byte that is not a valid member of the chosen set. firstCharacters counts grapheme
 * clusters through Qt, and the splitter's carry helper keeps what follows the last line feed.
 */
#include "providers/event_lines.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <cstdint>
#include <cstring>

namespace {

// U+FFFD in UTF-8, the one replacement for each sequence that can never become valid.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Index of the first byte that does not start a complete valid sequence.
std::size_t validPrefixLength(std::string_view text) {
    // An incomplete sequence at the end also stops the scan at its first byte: "ab\xC3" gives 2.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Plain ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // Any byte with its top bit set ends the fast path; that word is then checked byte by
            // byte.
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence s = readUtf8Sequence(p + i, n - i);
        if (s.kind != Utf8Sequence::kValid) {
            return i;
        }
        i += s.length;
    }
    return n;
}

// Expects a sequence readUtf8Sequence has already accepted with this length; it only strips the
// marker bits, for example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t codePointAt(const unsigned char* p, std::size_t length) {
    switch (length) {
        case 1:
            return p[0];
        case 2:
            return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        case 3:
            return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        default:
            return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
                   (p[3] & 0x3Fu);
    }
}

bool isSpaceSeparatorOrTab(char32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isWhitespaceOrNewline(char32_t c) {
    return isSpaceSeparatorOrTab(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

template <typename Predicate>
std::string_view trimWith(std::string_view text, Predicate inSet) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        const Utf8Sequence s = readUtf8Sequence(p + begin, end - begin);
        if (s.kind != Utf8Sequence::kValid || !inSet(codePointAt(p + begin, s.length))) {
            break;
        }
        begin += s.length;
    }
    while (end > begin) {
        std::size_t start = end - 1;
        // Backs up over at most three continuation bytes to the lead of the last character; if
        // that sequence does not end exactly at `end`, trimming stops there.
        while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80) {
            --start;
        }
        const Utf8Sequence s = readUtf8Sequence(p + start, end - start);
        if (s.kind != Utf8Sequence::kValid || start + s.length != end ||
            !inSet(codePointAt(p + start, s.length))) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    return validPrefixLength(text) == text.size();
}

// The returned view points into the caller's data, into scratch_ when bytes were carried over, or
// into the repaired copy.
std::string_view Utf8ChunkDecoder::decode(const char* data, std::size_t size) {
    std::string_view in(data, size);
    if (!pending_.empty()) {
        scratch_.assign(pending_);
        scratch_.append(in);
        pending_.clear();
        in = scratch_;
    }
    const std::size_t valid = validPrefixLength(in);
    if (valid == in.size()) {
        return in;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    // Only an incomplete tail is held back: a chunk ending in "\xD0" is returned without that
    // byte, which waits in pending_ until a following "\xBF" completes it.
    if (readUtf8Sequence(p + valid, in.size() - valid).kind == Utf8Sequence::kIncomplete) {
        pending_.assign(in.substr(valid));
        return in.substr(0, valid);
    }
    // Rare: bytes that no later chunk can complete.
    std::string repaired(in.substr(0, valid));
    // Each invalid attempt consumes the bytes read so far and adds one U+FFFD: "\xE0\x41" becomes
    // U+FFFD then 'A', because 0x41 is outside the E0 lead's A0..BF range.
    std::size_t i = valid;
    while (i < in.size()) {
        const Utf8Sequence s = readUtf8Sequence(p + i, in.size() - i);
        if (s.kind == Utf8Sequence::kValid) {
            repaired.append(in.substr(i, s.length));
        } else if (s.kind == Utf8Sequence::kIncomplete) {
            pending_.assign(in.substr(i));
            break;
        } else {
            repaired.append(kReplacement);
        }
        i += s.length;
    }
    scratch_ = std::move(repaired);
    return scratch_;
}

std::string_view trimWhitespace(std::string_view text) {
    return trimWith(text, isSpaceSeparatorOrTab);
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return trimWith(text, isWhitespaceOrNewline);
}

// Counts grapheme clusters, so a letter with a combining mark counts as one character.
std::string firstCharacters(std::string_view text, int count) {
    const QString whole = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, whole);
    qsizetype end = 0;
    for (int i = 0; i < count; ++i) {
        const qsizetype next = finder.toNextBoundary();
        // A negative boundary means the text ran out, so a text shorter than `count` is returned
        // whole.
        if (next < 0) {
            break;
        }
        end = next;
    }
    return whole.left(end).toStdString();
}

void EventLineSplitter::carryAfterLastLineFeed(std::string_view text) {
    // When there is no line feed, npos + 1 wraps to 0 and the whole text is carried.
    buffer_.assign(text.substr(text.rfind('\n') + 1));
}
