#pragma once

#include <string>

// The user-perceived characters of a UTF-8 text (grapheme clusters).
long characterCount(const std::string& text);

// A short one-line preview for the log: line feeds as spaces, at most 20
// characters, then "…".
std::string textPreview(const std::string& text);
