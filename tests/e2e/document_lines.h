#pragma once

#include <string>
#include <vector>

// The documents of the end-to-end targets are lines; line 2 is the one the
// user selects and transforms.

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "" : "\n") + lines[i];
    }
    return text;
}

// Line 2 of `document`; empty when it has none.
inline std::string line2(const std::string& document) {
    const std::vector<std::string> lines = linesOf(document);
    return lines.size() < 2 ? std::string() : lines[1];
}

// `document` with line 2 replaced by `line`; as it is when it has none.
inline std::string withLine2(const std::string& document, const std::string& line) {
    std::vector<std::string> lines = linesOf(document);
    if (lines.size() < 2) {
        return document;
    }
    lines[1] = line;
    return joinLines(lines);
}
