/*
 * Edits the template list: a list of titles, a title field and a body view, with add and delete
 * buttons, all writing straight into TemplateList. selected_ holds the edited row, and filling_ is
 * raised around every change made by code, so the selection and text signals those changes fire
 * are ignored. Body edits are compared with shownRaw_, the document's raw text at the last sync,
 * and rebuilt by bodyAfterEdit so that the stored body keeps its original line breaks, such as
 * "\r\n", instead of the document's block separators. Add and delete first change the list, then
 * reload the rows, reselect and refresh the detail fields.
 */
#include "ui/query_editor.h"

#include "templates/template_list.h"
#include "ui/frames.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

#include <algorithm>

namespace {

// Clears the list's selection on a click below its rows, as a table does.
class ClickBelowRowsClears : public QObject {
public:
    // The filter is a child of the list, so it is destroyed with it.
    explicit ClickBelowRowsClears(QListWidget* list) : QObject(list), list_(list) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* press = static_cast<QMouseEvent*>(event);
            // indexAt gives an invalid index for a point below the last row; both selection and
            // current row are then cleared, which fires itemSelectionChanged.
            if (!list_->indexAt(press->position().toPoint()).isValid()) {
                list_->clearSelection();
                list_->setCurrentRow(-1, QItemSelectionModel::Clear);
            }
        }
        // False lets the press still reach the list.
        return false;
    }

private:
    QListWidget* list_;
};

// The body view; remembers the text of the paste or drop it is inserting, so
// that the line breaks in it are stored as they came.
class BodyView : public QPlainTextEdit {
public:
    using QPlainTextEdit::QPlainTextEdit;

    const QString& inserting() const { return inserting_; }

protected:
    void insertFromMimeData(const QMimeData* source) override {
        // Set only for the length of the base call; bodyEdited reads it from the textChanged that
        // the insertion fires, and at any other time, such as typing, it is empty.
        inserting_ = source->hasText() ? source->text() : QString();
        QPlainTextEdit::insertFromMimeData(source);
        inserting_.clear();
    }

private:
    QString inserting_;
};

// The line breaks of `text` as the text document turns each into a block
// boundary (QTextCursor::insertText): "\r\n", "\n", "\r", U+2029 and the frame marks.
QStringList lineBreaks(const QString& text) {
    QStringList breaks;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // "\r\n" counts as one break and each other mark counts singly: "a\r\nb\nc" gives ["\r\n",
        // "\n"].
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            breaks << QStringLiteral("\r\n");
            ++i;
        } else if (c == u'\n' || c == u'\r' || c == QChar::ParagraphSeparator || c == u'\xfdd0' ||
                   c == u'\xfdd1') {
            breaks << QString(c);
        }
    }
    return breaks;
}

// The body the view's new raw text stands for. The document keeps no-break
// spaces, U+2028 and tabs in its raw text, and holds a paragraph separator
// (U+2029) between blocks: the breaks before and after the edited stretch
// are those of the body as it was, those in it are the pasted text's, or "\n"
// for a typed Enter.
QString bodyAfterEdit(const QString& body, const QString& oldRaw, const QString& newRaw,
                      const QString& inserted) {
    constexpr QChar kBlockBreak = QChar::ParagraphSeparator;
    QStringList breaks = lineBreaks(body);
    // When the body's breaks do not pair one-to-one with the old raw text's separators, their
    // forms cannot be matched, so every break becomes "\n".
    if (breaks.size() != oldRaw.count(kBlockBreak)) {
        breaks = QStringList(oldRaw.count(kBlockBreak), QStringLiteral("\n"));
    }
    qsizetype prefix = 0;
    const qsizetype shorter = std::min(oldRaw.size(), newRaw.size());
    // The common prefix and suffix of old and new raw text bound the edited stretch; suffix is
    // capped so the two never overlap. Old "ab¶cd" and new "ab¶Xcd" give prefix 3 and suffix 2,
    // with "X" as the middle.
    while (prefix < shorter && oldRaw.at(prefix) == newRaw.at(prefix)) {
        ++prefix;
    }
    qsizetype suffix = 0;
    while (suffix < shorter - prefix &&
           oldRaw.at(oldRaw.size() - 1 - suffix) == newRaw.at(newRaw.size() - 1 - suffix)) {
        ++suffix;
    }
    // Separators in the untouched prefix, in the untouched suffix, and in the new edited stretch.
    const qsizetype before = oldRaw.left(prefix).count(kBlockBreak);
    const qsizetype after = oldRaw.right(suffix).count(kBlockBreak);
    const qsizetype middle = newRaw.mid(prefix, newRaw.size() - prefix - suffix).count(kBlockBreak);
    QStringList typed = lineBreaks(inserted);
    // A typed Enter leaves inserting() empty, so each new separator becomes "\n"; a paste whose
    // break count matches keeps its own forms.
    if (typed.size() != middle) {
        typed = QStringList(middle, QStringLiteral("\n"));
    }
    // The last `after` old breaks are those in the untouched suffix.
    const QStringList kept =
        breaks.mid(0, before) + typed + breaks.mid(breaks.size() - after, after);

    QString made;
    made.reserve(newRaw.size());
    qsizetype next = 0;
    for (const QChar c : newRaw) {
        if (c == kBlockBreak) {
            // The "\n" default covers a separator with no entry left in `kept`.
            made += kept.value(next++, QStringLiteral("\n"));
        } else {
            made += c;
        }
    }
    return made;
}

}  // namespace

QueryEditor::QueryEditor(TemplateList& templates, QWidget* parent)
    : QWidget(parent), templates_(templates) {
    // The fixed size keeps the bottom-up positions given to place correct.
    setFixedSize(kWidth, kHeight);
    const auto placed = [this](QWidget* widget, int x, int y, int w, int h) {
        ui::place(widget, x, y, w, h, kHeight);
        return widget;
    };

    auto* heading = new QLabel(QStringLiteral("Пункты меню"), this);
    heading->setFont(ui::headingFont(font()));
    placed(heading, 20, 660, 160, 20);

    table_ = new QListWidget(this);
    table_->setAlternatingRowColors(true);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setUniformItemSizes(true);
    table_->setTextElideMode(Qt::ElideRight);
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table_->setAccessibleName(QStringLiteral("Пункты меню"));
    // Installed on the viewport, where the mouse presses land, in the coordinates indexAt expects.
    table_->viewport()->installEventFilter(new ClickBelowRowsClears(table_));
    heading->setBuddy(table_);
    placed(table_, 20, 120, 170, 520);

    addButton_ = new QPushButton(QStringLiteral("Добавить"), this);
    placed(addButton_, 20, 80, 80, 28);
    deleteButton_ = new QPushButton(QStringLiteral("Удалить"), this);
    placed(deleteButton_, 110, 80, 80, 28);

    auto* titleLabel = new QLabel(QStringLiteral("Название"), this);
    placed(titleLabel, 210, 660, 290, 20);
    titleField_ = new QLineEdit(this);
    titleField_->setAccessibleName(titleLabel->text());
    titleLabel->setBuddy(titleField_);
    placed(titleField_, 210, 632, 290, 24);

    auto* bodyLabel = new QLabel(QStringLiteral("Запрос"), this);
    placed(bodyLabel, 210, 600, 290, 20);
    bodyView_ = new BodyView(this);
    bodyView_->setAccessibleName(bodyLabel->text());
    // Tab stays a character in the body; eventFilter handles Ctrl+Tab.
    bodyView_->setTabChangesFocus(false);
    bodyView_->installEventFilter(this);
    bodyLabel->setBuddy(bodyView_);
    placed(bodyView_, 210, 120, 290, 460);

    setTabOrder(table_, addButton_);
    setTabOrder(addButton_, deleteButton_);
    setTabOrder(deleteButton_, titleField_);
    setTabOrder(titleField_, bodyView_);

    connect(table_, &QListWidget::itemSelectionChanged, this, &QueryEditor::selectionChanged);
    connect(titleField_, &QLineEdit::textEdited, this, &QueryEditor::titleEdited);
    connect(bodyView_, &QPlainTextEdit::textChanged, this, &QueryEditor::bodyEdited);
    connect(addButton_, &QPushButton::clicked, this, &QueryEditor::addQuery);
    connect(deleteButton_, &QPushButton::clicked, this, &QueryEditor::deleteQuery);

    // The first display: row 0 selected when there is one.
    reloadRows();
    selectRow(templates_.size() > 0 ? std::optional<std::size_t>(0) : std::nullopt);
    updateQueryDetailUI();
}

void QueryEditor::reloadRows() {
    const std::vector<QueryItem>& items = templates_.queryItems();
    // The old flag is restored, not cleared, so a nested call does not lower it for its caller.
    const bool wasFilling = filling_;
    filling_ = true;
    // Rows are renamed in place while their number holds, so the selection stays.
    while (table_->count() > static_cast<int>(items.size())) {
        delete table_->takeItem(table_->count() - 1);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const QString text = QString::fromStdString(displayTitle(items[i], i));
        if (QListWidgetItem* row = table_->item(static_cast<int>(i))) {
            if (row->text() != text) {
                row->setText(text);
            }
        } else {
            auto* added = new QListWidgetItem(text, table_);
            added->setSizeHint(QSize(0, 22));
        }
    }
    filling_ = wasFilling;
}

void QueryEditor::selectRow(std::optional<std::size_t> row) {
    const bool wasFilling = filling_;
    filling_ = true;
    // The signals fired here are ignored because of filling_, so selected_ is set directly below.
    table_->clearSelection();
    if (row) {
        table_->setCurrentRow(static_cast<int>(*row), QItemSelectionModel::ClearAndSelect);
    } else {
        table_->setCurrentRow(-1, QItemSelectionModel::Clear);
    }
    selected_ = row;
    filling_ = wasFilling;
}

void QueryEditor::selectionChanged() {
    if (filling_) {
        return;
    }
    const QList<QListWidgetItem*> chosen = table_->selectedItems();
    const int row = chosen.isEmpty() ? -1 : table_->row(chosen.front());
    // A selected row at or past the list's size counts as no selection.
    selected_ = row >= 0 && static_cast<std::size_t>(row) < templates_.size()
                    ? std::optional<std::size_t>(static_cast<std::size_t>(row))
                    : std::nullopt;
    updateQueryDetailUI();
}

void QueryEditor::updateQueryDetailUI() {
    const bool valid = selected_ && *selected_ < templates_.size();
    titleField_->setEnabled(valid);
    // Without a valid row the body can still be selected by mouse but not edited, and the title
    // field and delete button are disabled.
    bodyView_->setReadOnly(!valid);
    bodyView_->setTextInteractionFlags(valid ? Qt::TextEditorInteraction
                                             : Qt::TextSelectableByMouse);
    deleteButton_->setEnabled(valid);
    const bool wasFilling = filling_;
    filling_ = true;
    if (valid) {
        const QueryItem& item = templates_.queryItems()[*selected_];
        titleField_->setText(QString::fromStdString(item.title));
        body_ = QString::fromStdString(item.body);
        // setPlainText fires textChanged; filling_ keeps bodyEdited from writing the text back.
        bodyView_->setPlainText(body_);
    } else {
        titleField_->clear();
        bodyView_->clear();
        body_.clear();
    }
    // The starting point for the next edit's comparison; without it that comparison would be made
    // against text the view no longer shows.
    shownRaw_ = bodyView_->document()->toRawText();
    filling_ = wasFilling;
}

void QueryEditor::titleEdited(const QString& text) {
    if (filling_ || !selected_) {
        return;
    }
    // textEdited fires only for user edits, not for setText; reloadRows renames the row in place,
    // so the selection stays.
    templates_.renameQuery(*selected_, text.toStdString());
    reloadRows();
}

void QueryEditor::bodyEdited() {
    if (filling_ || !selected_) {
        return;
    }
    const QString raw = bodyView_->document()->toRawText();
    // bodyView_ is created as a BodyView, so the cast reaches the text being pasted.
    const QString body =
        bodyAfterEdit(body_, shownRaw_, raw, static_cast<BodyView*>(bodyView_)->inserting());
    // The starting point moves forward even when the stored body turns out unchanged.
    shownRaw_ = raw;
    if (body == body_) {
        return;
    }
    body_ = body;
    templates_.rewriteQuery(*selected_, body_.toStdString());
}

bool QueryEditor::eventFilter(QObject* watched, QEvent* event) {
    // Tab is a character in the body; Ctrl+Tab leaves it, as in other editors.
    if (watched == bodyView_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
        if (tab && key->modifiers() & Qt::ControlModifier) {
            // A back step may come as Backtab or as Tab with Shift; both move focus backwards.
            const bool back = key->key() == Qt::Key_Backtab || key->modifiers() & Qt::ShiftModifier;
            focusNextPrevChild(!back);
            // True keeps the key from reaching the body view.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void QueryEditor::addQuery() {
    templates_.addQuery();
    reloadRows();
    // The new entry is the last row.
    selectRow(templates_.size() - 1);
    updateQueryDetailUI();
}

void QueryEditor::deleteQuery() {
    // Nothing changes when nothing is selected or the list refuses the deletion.
    if (!selected_ || !templates_.deleteQuery(*selected_)) {
        return;
    }
    const std::size_t old = *selected_;
    reloadRows();
    if (templates_.size() > 0) {
        // The selection keeps its position and moves up only past the end: deleting row 4 of rows
        // 0 to 4 selects row min(4, 3) = 3.
        selectRow(std::min(old, templates_.size() - 1));
    } else {
        selectRow(std::nullopt);
    }
    updateQueryDetailUI();
}
