#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Turns the byte chunks of a response into valid UTF-8 text. A character
// split between two chunks is held back until its remaining bytes arrive, so
// no byte of an answer is lost; a byte sequence that can never be valid UTF-8
// becomes U+FFFD.
class Utf8ChunkDecoder {
public:
    // The text of `data` plus what was held back; valid until the next call.
    std::string_view decode(const char* data, std::size_t size);
    // Bytes held back, waiting for the rest of their character.
    std::size_t pendingBytes() const { return pending_.size(); }

private:
    std::string pending_;
    std::string scratch_;
};

// The outcome of reading one UTF-8 sequence at `p`, of which `available`
// bytes are at hand.
struct Utf8Sequence {
    enum Kind { kValid, kIncomplete, kInvalid } kind;
    std::size_t length;  // valid: its length; otherwise the bytes read
};
// Inline: the streamed-answer decoder calls it for every non-ASCII character.
inline Utf8Sequence readUtf8Sequence(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    if (lead < 0x80) {
        return {Utf8Sequence::kValid, 1};
    }
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return {Utf8Sequence::kInvalid, 1};
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= available) {
            return {Utf8Sequence::kIncomplete, i};
        }
        const unsigned char c = p[i];
        const bool inRange = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!inRange) {
            return {Utf8Sequence::kInvalid, i};
        }
    }
    return {Utf8Sequence::kValid, need};
}

// Whether `text` is valid UTF-8 as a whole.
bool isValidUtf8(std::string_view text);

// Trimming with the platform's character sets: `whitespace` is the Unicode
// space separators and tab; `whitespaceAndNewlines` adds the line and
// paragraph separators, U+000A-U+000D and U+0085.
std::string_view trimWhitespace(std::string_view text);
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// The first `count` user-perceived characters of `text`, for log lines.
std::string firstCharacters(std::string_view text, int count);

// Splits event-stream text into lines at line feeds, carrying the incomplete
// last line over to the next chunk. Each complete line is handled once.
class EventLineSplitter {
public:
    // Calls `onPayload(payload)` for every complete line that begins with
    // "data:" (after trimming), with the payload trimmed of white space.
    // `onPayload` returns false to drop the rest of this text; the carried
    // line is then the text after its last line feed.
    template <typename OnPayload>
    void feed(std::string_view text, OnPayload&& onPayload);

    const std::string& buffer() const { return buffer_; }

private:
    template <typename OnPayload>
    static bool handleLine(std::string_view line, OnPayload& onPayload);
    void carryAfterLastLineFeed(std::string_view text);

    std::string buffer_;
};

// The delta text of one OpenAI chat-completion event payload:
// choices[0].delta.content, when the payload is a JSON object whose "choices"
// is a non-empty array of objects; absent in every other case.
std::optional<std::string> parseDeltaContent(std::string_view payload);

// ---------------------------------------------------------------------------

template <typename OnPayload>
bool EventLineSplitter::handleLine(std::string_view line, OnPayload& onPayload) {
    constexpr std::string_view kField = "data:";
    line = trimWhitespaceAndNewlines(line);
    if (line.substr(0, kField.size()) != kField) {
        return true;
    }
    return onPayload(trimWhitespace(line.substr(kField.size())));
}

template <typename OnPayload>
void EventLineSplitter::feed(std::string_view text, OnPayload&& onPayload) {
    std::size_t lineFeed = text.find('\n');
    if (lineFeed == std::string_view::npos) {
        buffer_.append(text);
        return;
    }
    std::size_t start = 0;
    if (!buffer_.empty()) {
        // Only the first line of a chunk can continue the carried one.
        buffer_.append(text.substr(0, lineFeed));
        const std::string line = std::move(buffer_);
        buffer_.clear();
        if (!handleLine(line, onPayload)) {
            carryAfterLastLineFeed(text);
            return;
        }
        start = lineFeed + 1;
        lineFeed = text.find('\n', start);
    }
    while (lineFeed != std::string_view::npos) {
        if (!handleLine(text.substr(start, lineFeed - start), onPayload)) {
            carryAfterLastLineFeed(text);
            return;
        }
        start = lineFeed + 1;
        lineFeed = text.find('\n', start);
    }
    buffer_.assign(text.substr(start));
}
