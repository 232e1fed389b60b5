// parseDeltaContent reads choices[0].delta.content in one pass over the
// payload, without building a document: the streamed answer goes through it
// once per event. It accepts exactly the texts a conforming JSON parser
// accepts (RFC 8259, UTF-8 checked, surrogate pairs checked, a leading byte
// order mark allowed); for a repeated member the last one counts.
#include "providers/event_lines.h"

#include <cstdint>
#include <cstring>

namespace {

// The first byte from `p` on that is a quote, a backslash, a control
// character or not ASCII; eight bytes at a time. In each test below only
// bytes above a true match can be flagged falsely, so the lowest flag is exact.
const unsigned char* skipPlainText(const unsigned char* p, const unsigned char* end) {
    // Multiplying a byte by kOnes repeats it in all eight lanes; kHighs keeps only each lane's top
    // bit, where every test below leaves its flag.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        // XOR zeroes exactly the lanes equal to a quote, and (x - kOnes) & ~x sets the top bit of
        // a zero lane; the same holds for backslash on the next line.
        const std::uint64_t quote = word ^ (kOnes * '"');
        const std::uint64_t backslash = word ^ (kOnes * '\\');
        // The third term flags lanes below 0x20, because only they borrow when 0x20 is subtracted;
        // the bare `word` term flags every lane whose own top bit is set, which is each non-ASCII
        // byte.
        const std::uint64_t special =
            (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
             ((word - kOnes * 0x20) & ~word) | word) &
            kHighs;
        if (special != 0) {
            // memcpy on a little-endian host puts p[0] in the lowest lane, so the lowest flag's
            // bit index divided by eight is the byte offset: a flag at bit 23 means p + 2.
            return p + (__builtin_ctzll(special) >> 3);
        }
        p += 8;
    }
    // Fewer than eight bytes remain; they are checked one at a time against the same four stops.
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') {
        ++p;
    }
    return p;
}

// DeltaScanner moves one cursor, p_, toward end_. Each member returns false on malformed input and
// leaves p_ wherever it stopped, so one failure ends the whole scan.
class DeltaScanner {
public:
    explicit DeltaScanner(std::string_view text)
        : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

    std::optional<std::string> run();

private:
    // Which of the three wanted names a member key is; every other name is kOther, and its value
    // is only checked.
    enum class Member { kOther, kChoices, kDelta, kContent };

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    // The white space before `c` stays consumed even when `c` is not found.
    bool take(unsigned char c) {
        skipSpace();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // Like take, but `c` stays unconsumed, so the caller can still hand it to value or string.
    bool peekIs(unsigned char c) {
        skipSpace();
        return p_ < end_ && *p_ == c;
    }

    bool string(std::string* out);
    bool escape(std::string* out);
    bool hex4(std::uint32_t& value);
    bool utf8Sequence(std::string* out);
    bool number();
    bool literal(std::string_view word);
    bool value();
    bool key(Member& member);

    bool choices(std::optional<std::string>& content);
    bool firstChoice(std::optional<std::string>& content);
    bool delta(std::optional<std::string>& content);

    const unsigned char* p_;
    const unsigned char* end_;
    // nesting_ is the stack of closing brackets that value() still expects; keyText_ is the reused
    // buffer for member names that need unescaping.
    std::string nesting_;
    std::string keyText_;
};

// Reads exactly four hex digits of either case; "00e9" gives 0xE9. It fails if fewer than four
// bytes remain or any of them is not a hex digit.
bool DeltaScanner::hex4(std::uint32_t& value) {
    if (end_ - p_ < 4) {
        return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = *p_++;
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= c - '0';
        } else if (c >= 'a' && c <= 'f') {
            value |= c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            value |= c - 'A' + 10;
        } else {
            return false;
        }
    }
    return true;
}

// Encodes a code point as 1 to 4 UTF-8 bytes; 0xE9 becomes C3 A9. escape passes only scalars up to
// 0x10FFFF outside the surrogate range.
void appendCodePoint(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// p_ is just past the backslash; a null `out` checks the escape without keeping it.
bool DeltaScanner::escape(std::string* out) {
    if (p_ >= end_) {
        return false;
    }
    char plain = 0;
    switch (*p_++) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            std::uint32_t unit = 0;
            if (!hex4(unit)) {
                return false;
            }
            // A low surrogate with no high surrogate before it is rejected.
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return false;
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                std::uint32_t low = 0;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                    return false;
                }
                p_ += 2;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                    return false;
                }
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) {
                appendCodePoint(*out, unit);
            }
            return true;
        }
        default:
            return false;
    }
    if (out != nullptr) {
        out->push_back(plain);
    }
    return true;
}

// Copies one complete multibyte sequence verbatim; overlong forms, encoded surrogates and a
// truncated last character all fail through readUtf8Sequence's ranges.
bool DeltaScanner::utf8Sequence(std::string* out) {
    const Utf8Sequence sequence = readUtf8Sequence(p_, static_cast<std::size_t>(end_ - p_));
    if (sequence.kind != Utf8Sequence::kValid) {
        return false;
    }
    if (out != nullptr) {
        out->append(reinterpret_cast<const char*>(p_), sequence.length);
    }
    p_ += sequence.length;
    return true;
}

// The opening quote is already consumed.
bool DeltaScanner::string(std::string* out) {
    // Each round appends one plain run in a single call, then handles the byte that stopped it: a
    // closing quote, an escape or a non-ASCII sequence. A raw control byte or the end of the input
    // fails.
    for (;;) {
        const unsigned char* run = p_;
        p_ = skipPlainText(p_, end_);
        if (out != nullptr) {
            out->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        }
        if (p_ >= end_) {
            return false;
        }
        const unsigned char c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c == '\\') {
            ++p_;
            if (!escape(out)) {
                return false;
            }
        } else if (c < 0x20 || !utf8Sequence(out)) {
            return false;
        }
    }
}

// Follows the JSON number grammar: "-", "1." and "1e" fail, and "01" stops after the "0", leaving
// "1" for the caller, which then fails to find a comma or closer.
bool DeltaScanner::number() {
    auto digits = [this] {
        const unsigned char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        return p_ > start;
    };
    if (p_ < end_ && *p_ == '-') {
        ++p_;
    }
    // A leading zero stands alone; no digits may follow it before a fraction or exponent.
    if (p_ < end_ && *p_ == '0') {
        ++p_;
    } else if (!digits()) {
        return false;
    }
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (!digits()) {
            return false;
        }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
            ++p_;
        }
        if (!digits()) {
            return false;
        }
    }
    return true;
}

// Only the word's bytes are compared, so "trueX" leaves "X" for the caller to reject.
bool DeltaScanner::literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
        return false;
    }
    p_ += word.size();
    return true;
}

// Any one JSON value, without recursion, so no nesting depth can exhaust the stack.
bool DeltaScanner::value() {
    // Stops when the stack is back to its depth at entry, so nested calls from delta and choices
    // can share nesting_.
    const std::size_t base = nesting_.size();
    for (;;) {
        skipSpace();
        if (p_ >= end_) {
            return false;
        }
        const unsigned char c = *p_++;
        bool complete = true;
        if (c == '{') {
            // For a non-empty object the first key and colon are taken here, so the next round
            // always begins at a value.
            if (!take('}')) {
                if (!take('"') || !string(nullptr) || !take(':')) {
                    return false;
                }
                nesting_.push_back('}');
                complete = false;
            }
        } else if (c == '[') {
            if (!take(']')) {
                nesting_.push_back(']');
                complete = false;
            }
        } else if (c == '"') {
            if (!string(nullptr)) {
                return false;
            }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            --p_;
            if (!number()) {
                return false;
            }
        } else if (c == 't' || c == 'f' || c == 'n') {
            --p_;
            if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) {
                return false;
            }
        } else {
            return false;
        }
        // A value is complete: either its container closes, or a comma leads to the next element,
        // or for an object to its key and colon. In [1,2], "," follows 1, and "]" after 2 pops the
        // stack and returns.
        while (complete) {
            if (nesting_.size() == base) {
                return true;
            }
            const char close = nesting_.back();
            if (take(static_cast<unsigned char>(close))) {
                nesting_.pop_back();
                continue;
            }
            // After a comma the next round needs a value, so a trailing comma as in "[1,]" fails
            // at the "]".
            if (!take(',')) {
                return false;
            }
            if (close == '}' && (!take('"') || !string(nullptr) || !take(':'))) {
                return false;
            }
            complete = false;
        }
    }
}

// Reads one member name and its colon, and sets `member` to what the name is.
bool DeltaScanner::key(Member& member) {
    if (!take('"')) {
        return false;
    }
    // Member names without escapes are compared in place.
    const unsigned char* start = p_;
    p_ = skipPlainText(p_, end_);
    std::string_view name;
    if (p_ < end_ && *p_ == '"') {
        name = std::string_view(reinterpret_cast<const char*>(start),
                                static_cast<std::size_t>(p_ - start));
        ++p_;
    } else {
        p_ = start;
        keyText_.clear();
        if (!string(&keyText_)) {
            return false;
        }
        name = keyText_;
    }
    member = name == "choices"   ? Member::kChoices
             : name == "delta"   ? Member::kDelta
             : name == "content" ? Member::kContent
                                 : Member::kOther;
    return take(':');
}

// `content` ends as the text of the last "content" member if that member is a string; a delta that
// is not an object is only checked and gives nothing.
bool DeltaScanner::delta(std::optional<std::string>& content) {
    content.reset();
    if (!take('{')) {
        return value();
    }
    if (take('}')) {
        return true;
    }
    do {
        Member member = Member::kOther;
        if (!key(member)) {
            return false;
        }
        // Only a string is captured; a later non-string "content" such as null clears an earlier
        // string, because the last member counts.
        if (member == Member::kContent && peekIs('"')) {
            ++p_;
            // emplace() first, so "content":"" gives present-but-empty text rather than nothing.
            content.emplace();
            if (!string(&*content)) {
                return false;
            }
        } else {
            if (member == Member::kContent) {
                content.reset();
            }
            if (!value()) {
                return false;
            }
        }
    } while (take(','));
    return take('}');
}

// An object in "choices" at index 0; its opening brace is consumed.
bool DeltaScanner::firstChoice(std::optional<std::string>& content) {
    // A repeated "delta" member calls delta() again, which resets `content` first, so the last
    // delta counts even if it has no content.
    content.reset();
    if (take('}')) {
        return true;
    }
    do {
        Member member = Member::kOther;
        if (!key(member)) {
            return false;
        }
        if (!(member == Member::kDelta ? delta(content) : value())) {
            return false;
        }
    } while (take(','));
    return take('}');
}

// Content is set only after the whole array is read: [{"delta":{"content":"a"}},1] gives nothing,
// because one element is not an object.
bool DeltaScanner::choices(std::optional<std::string>& content) {
    // Resetting makes a repeated "choices" member replace the earlier result, and a "choices" that
    // is not an array give nothing.
    content.reset();
    if (!take('[')) {
        return value();
    }
    if (take(']')) {
        return true;
    }
    bool allObjects = true;
    std::optional<std::string> first;
    std::size_t index = 0;
    do {
        if (!peekIs('{')) {
            allObjects = false;
            if (!value()) {
                return false;
            }
        } else if (index == 0) {
            ++p_;
            if (!firstChoice(first)) {
                return false;
            }
        } else if (!value()) {
            return false;
        }
        ++index;
    } while (take(','));
    if (!take(']')) {
        return false;
    }
    // The first element's text is kept only when every element was an object.
    if (allObjects) {
        content = std::move(first);
    }
    return true;
}

std::optional<std::string> DeltaScanner::run() {
    // A UTF-8 byte order mark (EF BB BF) may come before the object.
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) {
        p_ += 3;
    }
    // Whatever else the payload is, it has no delta.
    if (!take('{')) {
        return std::nullopt;
    }
    std::optional<std::string> content;
    if (!take('}')) {
        do {
            Member member = Member::kOther;
            if (!key(member)) {
                return std::nullopt;
            }
            // Each "choices" member overwrites `content`, so the last one counts.
            if (!(member == Member::kChoices ? choices(content) : value())) {
                return std::nullopt;
            }
        } while (take(','));
        if (!take('}')) {
            return std::nullopt;
        }
    }
    // Only white space may follow the top-level object; anything else rejects the whole payload.
    skipSpace();
    if (p_ != end_) {
        return std::nullopt;
    }
    return content;
}

}  // namespace

std::optional<std::string> parseDeltaContent(std::string_view payload) {
    return DeltaScanner(payload).run();
}
