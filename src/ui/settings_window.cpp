#include "ui/settings_window.h"

#include "core/api_key_cache.h"
#include "core/log.h"
#include "core/settings_keys.h"
#include "hotkeys/hotkey_capture.h"
#include "providers/chat_client.h"
#include "ui/frames.h"
#include "ui/query_editor.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>

namespace {

constexpr int kContainerHeight = 840;
// What a failed store or a refused address is written in.
const QColor kErrorColor(0xc0, 0x1c, 0x28);

QLabel* label(const QString& text, QWidget* parent) {
    auto* made = new QLabel(text, parent);
    made->setTextInteractionFlags(Qt::NoTextInteraction);
    return made;
}

QLabel* heading(const QString& text, QWidget* parent) {
    QLabel* made = label(text, parent);
    made->setFont(ui::headingFont(parent->font()));
    return made;
}

QLabel* errorLabel(QWidget* parent) {
    QLabel* made = label(QString(), parent);
    made->setWordWrap(true);
    QFont small = made->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    made->setFont(small);
    QPalette palette = made->palette();
    palette.setColor(QPalette::WindowText, kErrorColor);
    made->setPalette(palette);
    return made;
}

// A field named by its label, for screen readers and the label's mnemonic.
void nameBy(QLabel* label, QWidget* field) {
    label->setBuddy(field);
    field->setAccessibleName(label->text());
}

}  // namespace

SettingsWindow::SettingsWindow(Services services, QWidget* parent)
    : QWidget(parent), services_(services) {
    setWindowTitle(QStringLiteral("Настройки"));
    setAttribute(Qt::WA_DeleteOnClose, false);

    tabs_ = new QTabBar(this);
    tabs_->addTab(QStringLiteral("Общие"));
    tabs_->addTab(QStringLiteral("Запросы"));
    tabs_->setExpanding(false);
    tabs_->setDrawBase(false);
    tabs_->setAccessibleName(QStringLiteral("Разделы настроек"));

    general_ = buildGeneralTab();
    editor_ = new QueryEditor(services_.templates);
    queries_ = editor_;
    generalScroll_ = scrolling(general_);
    queriesScroll_ = scrolling(queries_);

    // The tab bar 12 pixels from the top and 20 in, 28 high; the containers
    // 60 pixels from the top, as wide as the window.
    tabs_->setFixedHeight(28);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 0);
    layout->setSpacing(20);
    auto* tabRow = new QHBoxLayout();
    tabRow->setContentsMargins(20, 0, 20, 0);
    tabRow->addWidget(tabs_);
    tabRow->addStretch();
    layout->addLayout(tabRow);
    layout->addWidget(generalScroll_, 1);
    layout->addWidget(queriesScroll_, 1);

    connect(tabs_, &QTabBar::currentChanged, this, [this] { updateSettingsTabVisibility(); });

    fillGeneralTab();
    updateQuilloControlsEnabled();
    updateSettingsTabVisibility();
    resize(kWidth, kHeight);
}

QScrollArea* SettingsWindow::scrolling(QWidget* container) {
    auto* area = new QScrollArea(this);
    area->setWidget(container);
    area->setWidgetResizable(false);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Keyboard focus moving to a control below the fold scrolls to it.
    return area;
}

QWidget* SettingsWindow::buildGeneralTab() {
    auto* tab = new QWidget();
    tab->setFixedSize(kWidth, kContainerHeight);
    const auto placed = [](QWidget* widget, int x, int y, int w, int h) {
        ui::place(widget, x, y, w, h, kContainerHeight);
        return widget;
    };

    placed(heading(QStringLiteral("Аккаунт"), tab), 20, 820, 200, 20);
    googleSignIn_ = new QPushButton(QStringLiteral("Войти с Google"), tab);
    placed(googleSignIn_, 20, 780, 200, 28);
    appleSignIn_ = new QPushButton(QStringLiteral("Войти с Apple"), tab);
    placed(appleSignIn_, 20, 748, 200, 28);
    authEmail_ = label(QString(), tab);
    authEmail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    placed(authEmail_, 20, 784, 300, 20);
    authEmail_->hide();
    signOut_ = new QPushButton(QStringLiteral("Выйти"), tab);
    placed(signOut_, 350, 778, 120, 28);
    signOut_->hide();
    connect(googleSignIn_, &QPushButton::clicked, this, &SettingsWindow::signInWithGoogleRequested);
    connect(appleSignIn_, &QPushButton::clicked, this, &SettingsWindow::signInWithAppleRequested);
    connect(signOut_, &QPushButton::clicked, this, &SettingsWindow::signOutRequested);

    placed(heading(QStringLiteral("Провайдер"), tab), 20, 660, 200, 20);
    auto* providerGroup = new QWidget(tab);
    placed(providerGroup, 20, 540, 470, 110);
    providerQuillo_ = new QRadioButton(QStringLiteral("Сервер QuilloAI"), providerGroup);
    ui::place(providerQuillo_, 0, 84, 220, 20, 110);
    auto* regionGroup = new QWidget(providerGroup);
    ui::place(regionGroup, 20, 36, 220, 40, 110);
    madrid_ = new QRadioButton(QStringLiteral("Мадрид"), regionGroup);
    ui::place(madrid_, 0, 20, 200, 18, 40);
    helsinki_ = new QRadioButton(QStringLiteral("Хельсинки"), regionGroup);
    ui::place(helsinki_, 0, 2, 200, 18, 40);
    providerOpenAI_ = new QRadioButton(QStringLiteral("Ваш ключ OpenAI"), providerGroup);
    ui::place(providerOpenAI_, 0, 8, 220, 20, 110);
    // Two groups, each exclusive: choosing a provider leaves the region alone.
    auto* providers = new QButtonGroup(providerGroup);
    providers->addButton(providerQuillo_);
    providers->addButton(providerOpenAI_);
    auto* regions = new QButtonGroup(regionGroup);
    regions->addButton(madrid_);
    regions->addButton(helsinki_);

    placed(heading(QStringLiteral("OpenAI"), tab), 20, 510, 80, 20);
    apiKeyStatus_ = errorLabel(tab);
    placed(apiKeyStatus_, 110, 500, 380, 32);
    apiKeyLabel_ = label(QStringLiteral("API Key"), tab);
    placed(apiKeyLabel_, 20, 480, 80, 20);
    apiKeyField_ = new QLineEdit(tab);
    apiKeyField_->setEchoMode(QLineEdit::Password);
    nameBy(apiKeyLabel_, apiKeyField_);
    placed(apiKeyField_, 110, 474, 380, 24);
    modelLabel_ = label(QStringLiteral("Model"), tab);
    placed(modelLabel_, 20, 448, 80, 20);
    modelField_ = new QLineEdit(tab);
    nameBy(modelLabel_, modelField_);
    placed(modelField_, 110, 442, 380, 24);
    baseURLLabel_ = label(QStringLiteral("Адрес API"), tab);
    placed(baseURLLabel_, 20, 416, 85, 20);
    baseURLField_ = new QLineEdit(tab);
    baseURLField_->setPlaceholderText(QStringLiteral("https://api.openai.com/v1"));
    baseURLField_->setToolTip(
        QStringLiteral("Сервер, совместимый с OpenAI, например на этом компьютере "
                       "(llama.cpp, Ollama, vLLM, LM Studio). Пусто — api.openai.com"));
    nameBy(baseURLLabel_, baseURLField_);
    placed(baseURLField_, 110, 410, 380, 24);
    baseURLStatus_ = errorLabel(tab);
    placed(baseURLStatus_, 110, 390, 380, 18);
    priority_ = new QCheckBox(QStringLiteral("Priority"), tab);
    placed(priority_, 20, 362, 200, 20);
    streamingPaste_ = new QCheckBox(QStringLiteral("Потоковая вставка"), tab);
    placed(streamingPaste_, 20, 336, 220, 20);

    auto* separator = new QFrame(tab);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    placed(separator, 20, 307, 470, 2);

    auto* hotkeyHeading = heading(QStringLiteral("Горячая клавиша"), tab);
    placed(hotkeyHeading, 20, 288, 200, 20);
    hotkeyValue_ = label(QString(), tab);
    placed(hotkeyValue_, 20, 260, 240, 20);
    hotkeyButton_ = new QPushButton(QStringLiteral("Изменить"), tab);
    hotkeyButton_->setAccessibleName(QStringLiteral("Изменить горячую клавишу"));
    placed(hotkeyButton_, 270, 254, 120, 28);
    hotkeyFailure_ = errorLabel(tab);
    placed(hotkeyFailure_, 20, 216, 470, 34);

    for (QRadioButton* radio : {providerQuillo_, madrid_, helsinki_, providerOpenAI_}) {
        connect(radio, &QRadioButton::clicked, this, [this] { saveSettings(); });
    }
    for (QCheckBox* box : {priority_, streamingPaste_}) {
        connect(box, &QCheckBox::clicked, this, [this] { saveSettings(); });
    }
    for (QLineEdit* field : {apiKeyField_, modelField_, baseURLField_}) {
        connect(field, &QLineEdit::textEdited, this, [this] { saveSettings(); });
    }
    HotkeyCapture& capture = services_.capture;
    connect(hotkeyButton_, &QPushButton::clicked, &capture, &HotkeyCapture::startHotkeyCapture);
    connect(&capture, &HotkeyCapture::buttonTitleChanged, hotkeyButton_, &QPushButton::setText);
    connect(&capture, &HotkeyCapture::labelTextChanged, hotkeyValue_, [this](const QString& text) {
        hotkeyValue_->setText(text);
        hotkeyValue_->setToolTip(services_.capture.currentHotkeyLongName());
    });
    connect(&capture, &HotkeyCapture::failureChanged, hotkeyFailure_, &QLabel::setText);

    setTabOrder(googleSignIn_, appleSignIn_);
    setTabOrder(appleSignIn_, signOut_);
    setTabOrder(signOut_, providerQuillo_);
    setTabOrder(providerQuillo_, madrid_);
    setTabOrder(madrid_, helsinki_);
    setTabOrder(helsinki_, providerOpenAI_);
    setTabOrder(providerOpenAI_, apiKeyField_);
    setTabOrder(apiKeyField_, modelField_);
    setTabOrder(modelField_, baseURLField_);
    setTabOrder(baseURLField_, priority_);
    setTabOrder(priority_, streamingPaste_);
    setTabOrder(streamingPaste_, hotkeyButton_);
    return tab;
}

void SettingsWindow::fillGeneralTab() {
    SettingsStore& defaults = services_.defaults;
    // The key comes from memory, or from the keyring read in flight.
    QPointer<SettingsWindow> self(this);
    services_.apiKeys.withAPIKey([self](const std::string& key) {
        QMetaObject::invokeMethod(
            self,
            [self, key = QString::fromStdString(key)] {
                if (self && !self->apiKeyField_->isModified()) {
                    self->apiKeyField_->setText(key);
                }
            },
            Qt::QueuedConnection);
    });
    modelField_->setText(defaults.contains(settings::model.name)
                             ? QString::fromStdString(settings::read(defaults, settings::model))
                             : QStringLiteral("gpt-4.1-nano"));
    baseURLField_->setText(
        QString::fromStdString(settings::read(defaults, settings::openAIBaseURL)));
    priority_->setChecked(settings::read(defaults, settings::priority));
    // Ticked when nothing is stored: answers are streamed then.
    streamingPaste_->setChecked(settings::read(defaults, settings::streamingPaste));
    const bool quillo = settings::read(defaults, settings::quilloEnabled);
    providerQuillo_->setChecked(quillo);
    providerOpenAI_->setChecked(!quillo);
    const bool inHelsinki = settings::read(defaults, settings::quilloRegion) == "helsinki";
    helsinki_->setChecked(inHelsinki);
    madrid_->setChecked(!inHelsinki);
    hotkeyValue_->setText(services_.capture.currentHotkeyText());
    hotkeyValue_->setToolTip(services_.capture.currentHotkeyLongName());
}

void SettingsWindow::saveSettings() {
    storeAPIKey(apiKeyField_->text());
    SettingsStore& defaults = services_.defaults;
    defaults.setString(settings::model.name, modelField_->text().toStdString());
    defaults.setBool(settings::priority.name, priority_->isChecked());
    defaults.setBool(settings::streamingPaste.name, streamingPaste_->isChecked());
    defaults.setBool(settings::quilloEnabled.name, providerQuillo_->isChecked());
    defaults.setString(settings::quilloRegion.name, helsinki_->isChecked() ? "helsinki" : "madrid");
    // An address is stored once it is one: requests never go to a half-typed one.
    const std::string address = baseURLField_->text().trimmed().toStdString();
    if (address.empty() || isUsableHttpURL(address)) {
        defaults.setString(settings::openAIBaseURL.name, address);
        baseURLStatus_->clear();
    } else {
        baseURLStatus_->setText(QStringLiteral("Адрес должен начинаться с http:// или https://"));
    }
    updateQuilloControlsEnabled();
    log("Настройки сохранены");
}

void SettingsWindow::storeAPIKey(const QString& key) {
    const std::uint64_t number = ++keyStores_;
    QPointer<SettingsWindow> self(this);
    services_.apiKeys.storeAPIKey(key.toStdString(), [self, number](const std::string& error) {
        QMetaObject::invokeMethod(
            self,
            [self, number, error = QString::fromStdString(error)] {
                if (self && number == self->keyStores_) {
                    self->showAPIKeyError(error);
                }
            },
            Qt::QueuedConnection);
    });
}

void SettingsWindow::showAPIKeyError(const QString& error) {
    if (error.isEmpty()) {
        apiKeyStatus_->clear();
        apiKeyStatus_->setToolTip(QString());
        return;
    }
    if (error == QString::fromUtf8(ApiKeyStore::kInvalidKeyText)) {
        apiKeyStatus_->setText(error);
        apiKeyStatus_->setToolTip(QString());
        return;
    }
    const bool locked = error.contains(QStringLiteral("locked"));
    apiKeyStatus_->setText(
        locked ? QStringLiteral("Ключ не сохранён: связка ключей заблокирована")
               : QStringLiteral("Ключ не сохранён: нет службы Secret Service (связки ключей)"));
    apiKeyStatus_->setToolTip(error);
}

void SettingsWindow::updateQuilloControlsEnabled() {
    const bool quillo = providerQuillo_->isChecked();
    const bool openAI = providerOpenAI_->isChecked();
    madrid_->setEnabled(quillo);
    helsinki_->setEnabled(quillo);
    for (QWidget* control :
         {static_cast<QWidget*>(apiKeyField_), static_cast<QWidget*>(modelField_),
          static_cast<QWidget*>(baseURLField_), static_cast<QWidget*>(priority_)}) {
        control->setEnabled(openAI);
    }
    for (QLabel* text : {apiKeyLabel_, modelLabel_, baseURLLabel_}) {
        // The desktop's colours for label text and for disabled text.
        const QPalette desktop = QApplication::palette(text);
        QPalette palette = text->palette();
        palette.setColor(
            QPalette::WindowText,
            desktop.color(openAI ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
        text->setPalette(palette);
    }
}

void SettingsWindow::updateSettingsTabVisibility() {
    const bool queries = tabs_->currentIndex() == 1;
    generalScroll_->setVisible(!queries);
    queriesScroll_->setVisible(queries);
}

void SettingsWindow::setAccountActionsAvailable(bool available) {
    for (QPushButton* button : {googleSignIn_, appleSignIn_}) {
        button->setEnabled(available);
        button->setToolTip(available ? QString()
                                     : QStringLiteral("Вход в аккаунт в этой версии недоступен"));
    }
}

void SettingsWindow::setAppleSignInAvailable(bool available) {
    appleSignIn_->setEnabled(available);
    appleSignIn_->setToolTip(available ? QString()
                                       : QStringLiteral("Вход через Apple на Linux недоступен"));
}

void SettingsWindow::showAccount(bool signedIn, const QString& emailText) {
    googleSignIn_->setVisible(!signedIn);
    appleSignIn_->setVisible(!signedIn);
    authEmail_->setVisible(signedIn);
    authEmail_->setText(signedIn ? emailText : QString());
    signOut_->setVisible(signedIn);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // Ends a recording that may be running and puts the hotkey back in the label.
    services_.capture.stopHotkeyCapture(true);
    event->accept();
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
