#include "ui/query_editor.h"

#include "templates/template_list.h"
#include "ui/frames.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

// Clears the list's selection on a click below its rows, as a table does.
class ClickBelowRowsClears : public QObject {
public:
    explicit ClickBelowRowsClears(QListWidget* list) : QObject(list), list_(list) {}

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress) {
            const auto* press = static_cast<QMouseEvent*>(event);
            if (!list_->indexAt(press->position().toPoint()).isValid()) {
                list_->clearSelection();
                list_->setCurrentRow(-1, QItemSelectionModel::Clear);
            }
        }
        return false;
    }

private:
    QListWidget* list_;
};

}  // namespace

QueryEditor::QueryEditor(TemplateList& templates, QWidget* parent)
    : QWidget(parent), templates_(templates) {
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
    bodyView_ = new QPlainTextEdit(this);
    bodyView_->setAccessibleName(bodyLabel->text());
    bodyView_->setTabChangesFocus(true);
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
    selected_ = row >= 0 && static_cast<std::size_t>(row) < templates_.size()
                    ? std::optional<std::size_t>(static_cast<std::size_t>(row))
                    : std::nullopt;
    updateQueryDetailUI();
}

void QueryEditor::updateQueryDetailUI() {
    const bool valid = selected_ && *selected_ < templates_.size();
    titleField_->setEnabled(valid);
    bodyView_->setReadOnly(!valid);
    bodyView_->setTextInteractionFlags(valid ? Qt::TextEditorInteraction
                                             : Qt::TextSelectableByMouse);
    deleteButton_->setEnabled(valid);
    const bool wasFilling = filling_;
    filling_ = true;
    if (valid) {
        const QueryItem& item = templates_.queryItems()[*selected_];
        titleField_->setText(QString::fromStdString(item.title));
        bodyView_->setPlainText(QString::fromStdString(item.body));
    } else {
        titleField_->clear();
        bodyView_->clear();
    }
    filling_ = wasFilling;
}

void QueryEditor::titleEdited(const QString& text) {
    if (filling_ || !selected_) {
        return;
    }
    templates_.renameQuery(*selected_, text.toStdString());
    reloadRows();
}

void QueryEditor::bodyEdited() {
    if (filling_ || !selected_) {
        return;
    }
    templates_.rewriteQuery(*selected_, bodyView_->toPlainText().toStdString());
}

void QueryEditor::addQuery() {
    templates_.addQuery();
    reloadRows();
    selectRow(templates_.size() - 1);
    updateQueryDetailUI();
}

void QueryEditor::deleteQuery() {
    if (!selected_ || !templates_.deleteQuery(*selected_)) {
        return;
    }
    const std::size_t old = *selected_;
    reloadRows();
    if (templates_.size() > 0) {
        selectRow(std::min(old, templates_.size() - 1));
    } else {
        selectRow(std::nullopt);
    }
    updateQueryDetailUI();
}
