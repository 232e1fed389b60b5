/*
 * Converts prompt templates between the in-memory QueryItem list and a compact JSON array, makes
 * new upper-case UUIDs for them, and picks the title a menu shows. Encoding writes the members in
 * id, title, body order through ordered_json. Decoding accepts the members in any order, but
 * rejects the whole list at the first malformed element. It also upper-cases each id, so a stored
 * lower-case id compares equal to one made by newQueryId. displayTitle falls back to a numbered
 * label when the trimmed title is empty.
 */
#include "templates/query_item.h"

#include <QString>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits, either case; returned in upper case.
std::optional<std::string> canonicalUuid(const std::string& text) {
    // Only the hyphenated form without braces passes this length test; a braced form (38
    // characters) or 32 bare digits fails here.
    if (text.size() != 36) {
        return std::nullopt;
    }
    std::string upper = text;
    for (size_t i = 0; i < upper.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        // Hyphens at 8, 13, 18 and 23 give the 8-4-4-4-12 groups, and every other position must be
        // a hex digit.
        if (hyphen ? upper[i] != '-' : !isHex(upper[i])) {
            return std::nullopt;
        }
        if (upper[i] >= 'a' && upper[i] <= 'f') {
            upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
        }
    }
    return upper;
}

}  // namespace

std::string newQueryId() {
    // QUuid's text form is lower case, so it is upper-cased to match what canonicalUuid returns
    // for stored ids.
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

std::optional<std::string> encodeQueryItems(const std::vector<QueryItem>& items) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const QueryItem& item : items) {
        array.push_back({{"id", item.id}, {"title", item.title}, {"body", item.body}});
    }
    try {
        // With ensure_ascii off, non-ASCII text such as Cyrillic titles is written as raw UTF-8.
        // The default strict error handler throws type_error when it meets invalid UTF-8.
        return array.dump(-1, ' ', /*ensure_ascii=*/false);
    } catch (const json::type_error&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

std::optional<std::vector<QueryItem>> decodeQueryItems(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value instead of throwing, and that is
    // tested next.
    const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_array()) {
        return std::nullopt;
    }
    std::vector<QueryItem> items;
    items.reserve(parsed.size());
    for (const json& element : parsed) {
        if (!element.is_object()) {
            return std::nullopt;
        }
        const auto id = element.find("id");
        const auto title = element.find("title");
        const auto body = element.find("body");
        if (id == element.end() || title == element.end() || body == element.end() ||
            !id->is_string() || !title->is_string() || !body->is_string()) {
            return std::nullopt;
        }
        // For example, "abcdef01-2345-6789-abcd-ef0123456789" is kept as
        // "ABCDEF01-2345-6789-ABCD-EF0123456789".
        std::optional<std::string> uuid = canonicalUuid(id->get<std::string>());
        if (!uuid) {
            return std::nullopt;
        }
        items.push_back(
            QueryItem{std::move(*uuid), title->get<std::string>(), body->get<std::string>()});
    }
    return items;
}

std::string displayTitle(const QueryItem& item, std::size_t index) {
    const QString trimmed = QString::fromStdString(item.title).trimmed();
    if (!trimmed.isEmpty()) {
        return trimmed.toStdString();
    }
    // The index is zero-based, so an all-space title at index 0 shows as "Пункт 1".
    return "Пункт " + std::to_string(index + 1);
}
