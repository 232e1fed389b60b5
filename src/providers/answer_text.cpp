#include "providers/answer_text.h"

namespace {

bool isC1Second(unsigned char c) {
    return c >= 0x80 && c <= 0x9F;
}

// Whether the byte `c` is removed on its own: C0 controls other than tab, LF
// and CR (which becomes an LF), and DEL. A C1 control is two bytes, 0xC2 and
// 0x80-0x9F.
bool removedByte(unsigned char c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// Whether the stream in state `afterCarriageReturn` would change `piece` at all.
bool changes(std::string_view piece, bool afterCarriageReturn) {
    if (afterCarriageReturn && !piece.empty() && piece.front() == '\n') {
        return true;
    }
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        if (c == '\r' || removedByte(c) ||
            (c == 0xC2 && i + 1 < piece.size() &&
             isC1Second(static_cast<unsigned char>(piece[i + 1])))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string plainAnswerText(std::string_view text) {
    return AnswerTextStream().next(text);
}

std::string AnswerTextStream::next(std::string_view piece) {
    // The usual answer has nothing to remove: one copy, no byte-by-byte building.
    if (!changes(piece, afterCarriageReturn_)) {
        if (!piece.empty()) {
            afterCarriageReturn_ = false;
        }
        return std::string(piece);
    }
    std::string text;
    text.reserve(piece.size());
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const auto c = static_cast<unsigned char>(piece[i]);
        const bool joinsCarriageReturn = afterCarriageReturn_ && c == '\n';
        afterCarriageReturn_ = c == '\r';
        if (joinsCarriageReturn || removedByte(c)) {
            continue;
        }
        if (c == '\r') {
            text.push_back('\n');
        } else if (c == 0xC2 && i + 1 < piece.size() &&
                   isC1Second(static_cast<unsigned char>(piece[i + 1]))) {
            ++i;
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    return text;
}
