#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A prompt template: a title shown in menus and a body put in front of the
// selected text. Templates are named by their index in the ordered list.
struct QueryItem {
    std::string id;  // canonical upper-case UUID, made once and never changed
    std::string title;
    std::string body;
    bool operator==(const QueryItem&) const = default;
};

// A new random identifier in canonical upper-case form.
std::string newQueryId();

// The stored form: a compact JSON array of {"id","title","body"}, all strings.
// Encoding fails (nothing) only for text that is not valid UTF-8.
std::optional<std::string> encodeQueryItems(const std::vector<QueryItem>& items);
// Nothing when the text is not such an array, or any element lacks a member,
// holds a non-string or an invalid UUID: one bad element discards the list.
std::optional<std::vector<QueryItem>> decodeQueryItems(const std::string& json);

// The title shown for the template at `index`: its title without white space
// at either end, or "Пункт <index + 1>" when nothing is left.
std::string displayTitle(const QueryItem& item, std::size_t index);
