/*
 * Keeps the user's ordered templates in memory and mirrors every change into the settings store
 * under the queries key. loadQueriesIfNeeded must run first: it fills items_ from the store, or
 * from the four built-ins. Every mutation writes the whole list back through saveQueryItems.
 * Mutations that change titles or order also emit menuTitlesChanged, but a body edit does not.
 */
#include "templates/template_list.h"

#include "core/log.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"

TemplateList::TemplateList(SettingsStore& defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {}

std::vector<QueryItem> TemplateList::defaultQueries() {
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

void TemplateList::loadQueriesIfNeeded() {
    // No value here can mean the key is absent or that its value could not be read as bytes; the
    // contains check below tells these apart.
    const std::optional<Bytes> stored = settings::read(defaults_, settings::queries);
    if (stored) {
        if (auto decoded = decodeQueryItems(std::string(stored->begin(), stored->end()))) {
            items_ = std::move(*decoded);
            return;
        }
    }
    items_ = defaultQueries();
    // Whatever the user had under the key is kept before the built-ins replace it.
    if (!stored && !defaults_.contains(settings::queries.name)) {
        saveQueryItems(/*updateMenu=*/false);
        return;
    }
    // When the read failed but the key exists, its stored JSON text is taken instead; if that too
    // is unavailable, an empty string is kept aside.
    const std::string unreadable = stored
                                       ? std::string(stored->begin(), stored->end())
                                       : defaults_.storedJson(settings::queries.name).value_or("");
    // The built-ins are saved only after the old value was kept aside. If that fails, items_ holds
    // the built-ins in memory only, and the store keeps the unreadable value.
    if (const auto aside = defaults_.keepAside("queries", ".bad.json", unreadable)) {
        logWarning("Список шаблонов не читается, заменён встроенными и отложен как " +
                   aside->string());
        saveQueryItems(/*updateMenu=*/false);
    } else {
        logError(
            "Список шаблонов не читается и не может быть отложен, он остаётся в файле настроек: " +
            defaults_.path().string());
    }
}

void TemplateList::saveQueryItems(bool updateMenu) {
    if (const std::optional<std::string> encoded = encodeQueryItems(items_)) {
        // If encoding fails because a title or body is not valid UTF-8, the store keeps the
        // previous list while items_ holds the change; the signal still fires.
        defaults_.setData(settings::queries.name, Bytes(encoded->begin(), encoded->end()));
    }
    if (updateMenu) {
        emit menuTitlesChanged();
    }
}

void TemplateList::addQuery() {
    items_.push_back(QueryItem{newQueryId(), "Новый пункт", ""});
    saveQueryItems(/*updateMenu=*/true);
}

bool TemplateList::deleteQuery(std::size_t index) {
    if (index >= items_.size()) {
        return false;
    }
    // The templates after index shift down by one, so an index a caller held past this one now
    // names the next template.
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
    saveQueryItems(/*updateMenu=*/true);
    return true;
}

bool TemplateList::renameQuery(std::size_t index, const std::string& title) {
    if (index >= items_.size()) {
        return false;
    }
    items_[index].title = title;
    saveQueryItems(/*updateMenu=*/true);
    return true;
}

bool TemplateList::rewriteQuery(std::size_t index, const std::string& body) {
    if (index >= items_.size()) {
        return false;
    }
    items_[index].body = body;
    // The body is not shown in menus, so no rebuild is signalled.
    saveQueryItems(/*updateMenu=*/false);
    return true;
}
