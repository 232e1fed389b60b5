#pragma once

#include <string>
#include <string_view>

// An answer as it may reach the clipboard and the user's document: text, not
// terminal or device commands. Removed: the C0 controls except tab and line
// feed, DEL and the C1 controls (U+0080-U+009F); CR LF and a lone CR become
// one line feed. Every other byte is kept as it is, so valid UTF-8 stays
// valid and unchanged (Cyrillic, emoji).
std::string plainAnswerText(std::string_view text);

// The same for an answer that arrives in pieces, one object per answer: the
// pieces filtered one after another join into plainAnswerText of the pieces
// joined. A CR that ends one piece and an LF that starts the next are one
// line break. Pieces are whole UTF-8 texts: no character is split between two.
class AnswerTextStream {
public:
    // The piece as text; empty when nothing of it is left.
    std::string next(std::string_view piece);

private:
    // The last character seen was a CR, already given as a line feed: an LF
    // right after it belongs to the same line break.
    bool afterCarriageReturn_ = false;
};
