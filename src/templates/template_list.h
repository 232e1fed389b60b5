#pragma once

#include "templates/query_item.h"

#include <QObject>

#include <cstddef>
#include <vector>

class SettingsStore;

// The user's prompt templates, in their order, stored under
// "settings.queries". A template is named by its index in the list.
class TemplateList : public QObject {
    Q_OBJECT

public:
    explicit TemplateList(SettingsStore& defaults, QObject* parent = nullptr);

    // The four built-in templates, each with a new identifier.
    static std::vector<QueryItem> defaultQueries();

    // Reads the stored list; the built-ins replace a missing or unreadable
    // one, and are stored at once. An unreadable one is first kept in a file
    // next to the settings file ("queries-<date>-<time>-<n>.bad.json"); when
    // it cannot be kept, the built-ins are not stored over it.
    void loadQueriesIfNeeded();
    // Stores the list; `updateMenu` when the titles shown in menus changed.
    void saveQueryItems(bool updateMenu);

    const std::vector<QueryItem>& queryItems() const { return items_; }
    std::size_t size() const { return items_.size(); }

    // "Новый пункт" with an empty body, at the end.
    void addQuery();
    // Each does nothing (false) for an index outside the list.
    bool deleteQuery(std::size_t index);
    bool renameQuery(std::size_t index, const std::string& title);
    bool rewriteQuery(std::size_t index, const std::string& body);

signals:
    // The titles or the order of the templates changed: menus are rebuilt.
    void menuTitlesChanged();

private:
    SettingsStore& defaults_;
    std::vector<QueryItem> items_;
};
