#pragma once

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// What the end-to-end suites of both desktops share about repeated,
// streamed transforms: how many runs, the pieces, and how a run is judged.

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// QUILLOAI_E2E_RUNS, or 20.
inline std::size_t runCount() {
    const char* configured = std::getenv("QUILLOAI_E2E_RUNS");
    const int runs = configured ? std::atoi(configured) : 20;
    return static_cast<std::size_t>(runs > 0 ? runs : 20);
}

// 200 pieces: numbers, Cyrillic, and emoji whose skin-tone modifier comes
// as a piece of its own.
inline std::vector<std::string> manyPieces() {
    std::vector<std::string> pieces;
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 10) {
            case 3:
                pieces.push_back("ж" + n + " ");
                break;
            case 6:
                pieces.push_back("👋");
                break;
            case 7:
                pieces.push_back("🏿");
                break;
            case 9:
                pieces.push_back(n + "ё ");
                break;
            default:
                pieces.push_back(n + ",");
                break;
        }
    }
    return pieces;
}

// The pieces of a streamed answer, one after the other.
inline std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) {
        text += piece;
    }
    return text;
}

// How one run left the document: the answer exactly where the selection
// was; nothing pasted; part of it missing; part of it twice; or anything else.
enum class Outcome { Exact, Untouched, Lost, Doubled, Misplaced };

inline const char* nameOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::Exact:
            return "exact";
        case Outcome::Untouched:
            return "untouched";
        case Outcome::Lost:
            return "lost";
        case Outcome::Doubled:
            return "doubled";
        case Outcome::Misplaced:
            return "misplaced";
    }
    return "?";
}

// How `after` left the document `before` where `answer` should have replaced
// the selection; `placed(text)` is the document `before` with `text` there.
inline Outcome judgeRun(const std::string& before, const std::string& after,
                        const std::string& answer,
                        const std::function<std::string(const std::string&)>& placed) {
    if (after == placed(answer)) {
        return Outcome::Exact;
    }
    if (after == before) {
        return Outcome::Untouched;
    }
    // What stands where the answer should: everything around it as it was.
    const std::string marker = "\x01";
    const std::string shape = placed(marker);
    const std::size_t at = shape.find(marker);
    const std::string head = shape.substr(0, at);
    const std::string tail = shape.substr(at + marker.size());
    if (after.size() < head.size() + tail.size() || !startsWith(after, head) ||
        after.compare(after.size() - tail.size(), tail.size(), tail) != 0) {
        return Outcome::Misplaced;
    }
    const std::string pasted = after.substr(head.size(), after.size() - head.size() - tail.size());
    if (pasted.size() < answer.size()) {
        return Outcome::Lost;
    }
    return pasted.size() > answer.size() ? Outcome::Doubled : Outcome::Misplaced;
}
