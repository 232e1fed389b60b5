#pragma once

#include <string>

// Whether the text holds anything visible: zero-width characters, white
// space, line breaks, control and format characters and unassigned code
// points are not.
bool hasVisibleContent(const std::string& text);
