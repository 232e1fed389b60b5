#pragma once

#include <QString>
#include <QWidget>

#include <cstddef>
#include <optional>

class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class TemplateList;

// The "Запросы" tab: the list of templates, "Добавить" and "Удалить", and the
// selected template's title and body. Every keystroke is stored at once; a
// title edit rebuilds the action menu, a body edit does not.
//
// A body is stored as typed: no-break spaces, line and paragraph separators
// and tabs stay what they are, and line breaks outside the edited stretch
// keep their kind ("\r\n", "\n", U+2029...). Tab types a tab in the body;
// Ctrl+Tab and Ctrl+Shift+Tab move the focus on and back.
//
// The list's selection, selectedQueryIndex() and the two detail fields
// always describe the same template, or all show that none is selected.
class QueryEditor : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 520;
    static constexpr int kHeight = 840;

    explicit QueryEditor(TemplateList& templates, QWidget* parent = nullptr);

    std::optional<std::size_t> selectedQueryIndex() const { return selected_; }
    // Refreshes the detail fields from the selection.
    void updateQueryDetailUI();

    QListWidget* queryTableView() const { return table_; }
    QLineEdit* queryTitleField() const { return titleField_; }
    QPlainTextEdit* queryBodyView() const { return bodyView_; }
    QPushButton* addQueryButton() const { return addButton_; }
    QPushButton* deleteQueryButton() const { return deleteButton_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reloadRows();
    void selectRow(std::optional<std::size_t> row);
    void selectionChanged();
    void titleEdited(const QString& text);
    void bodyEdited();
    void addQuery();
    void deleteQuery();

    TemplateList& templates_;
    QListWidget* table_;
    QLineEdit* titleField_;
    QPlainTextEdit* bodyView_;
    QPushButton* addButton_;
    QPushButton* deleteButton_;
    std::optional<std::size_t> selected_;
    bool filling_ = false;  // the fields are being filled from code, not edited
    // The selected body as stored, and the body view's raw text that shows it.
    QString body_;
    QString shownRaw_;
};
