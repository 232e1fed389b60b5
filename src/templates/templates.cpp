/*
 * The delegate's own copy of template storage. It has the same built-ins, loading and saving as
 * TemplateList, but it edits the template at selectedQueryIndex. It also rebuilds the action menu
 * directly rather than emitting a signal. Every change writes the whole list back under the
 * queries key. Unlike TemplateList's loader, this one replaces an unreadable stored list with the
 * built-ins without keeping the old value aside.
 */
#include "app/app_delegate.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"

std::vector<QueryItem> AppDelegate::defaultQueries() {
    return {
        {newQueryId(), "Grammar",
         "Check grammar, use the written language, don't change the meaning oftext and write "
         "only one option"},
        {newQueryId(), "English", "Переведи на английский, верни только ответ"},
        {newQueryId(), "Russian", "Переведи на русский, верни только ответ"},
        {newQueryId(), "Polite",
         "Make it sound soft and polite, use the written language, dont change the meaning of "
         "text and write only one option"},
    };
}

void AppDelegate::loadQueriesIfNeeded() {
    if (const std::optional<Bytes> stored = settings::read(defaults, settings::queries)) {
        if (auto decoded = decodeQueryItems(std::string(stored->begin(), stored->end()))) {
            queryItems = std::move(*decoded);
            return;
        }
    }
    queryItems = defaultQueries();
    // This is reached both when no list is stored and when the stored one fails to decode; in the
    // second case the stored text is overwritten.
    saveQueryItems(/*updateMenu=*/false);
}

void AppDelegate::saveQueryItems(bool updateMenu) {
    if (const std::optional<std::string> encoded = encodeQueryItems(queryItems)) {
        defaults.setData(settings::queries.name, Bytes(encoded->begin(), encoded->end()));
    }
    if (updateMenu) {
        rebuildActionMenu();
    }
}

void AppDelegate::addQuery() {
    queryItems.push_back(QueryItem{newQueryId(), "Новый пункт", ""});
    saveQueryItems(/*updateMenu=*/true);
}

void AppDelegate::deleteQuery() {
    // Nothing happens with no selection, or with one past the end, such as selectedQueryIndex 4 in
    // a four-item list.
    if (!selectedQueryIndex || *selectedQueryIndex >= queryItems.size()) {
        return;
    }
    // selectedQueryIndex is left as it was. After deleting index 3 of four items it equals the new
    // size, so the update methods below do nothing until it changes.
    queryItems.erase(queryItems.begin() + static_cast<std::ptrdiff_t>(*selectedQueryIndex));
    saveQueryItems(/*updateMenu=*/true);
}

void AppDelegate::updateSelectedQueryTitle(const std::string& title) {
    if (!selectedQueryIndex || *selectedQueryIndex >= queryItems.size()) {
        return;
    }
    queryItems[*selectedQueryIndex].title = title;
    saveQueryItems(/*updateMenu=*/true);
}

void AppDelegate::updateSelectedQueryBody(const std::string& body) {
    if (!selectedQueryIndex || *selectedQueryIndex >= queryItems.size()) {
        return;
    }
    queryItems[*selectedQueryIndex].body = body;
    // The body is not shown in the menu, so the menu is not rebuilt.
    saveQueryItems(/*updateMenu=*/false);
}
