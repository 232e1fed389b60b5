/*
 * Builds the settings window and ties each control to one stored setting. The constructor builds
 * the "Общие" tab by absolute placement, wraps it and the template editor in fixed-size scroll
 * areas, and shows one of them at a time by tab index. fillGeneralTab fills the controls from code
 * with setText and setChecked, which raise neither textEdited nor clicked, so filling never writes
 * anything; only user edits reach the store, and then saved() works out again which controls are
 * enabled. The API key is read and stored asynchronously through the key cache, and each request
 * is numbered so that only the latest answer reaches the window, which a QPointer guards against
 * deletion.
 */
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
#include <QShowEvent>
#include <QTabBar>
#include <QThread>
#include <QVBoxLayout>

namespace {

// The general tab's fixed height, which is also the height passed to ui::place with every
// rectangle on that tab.
constexpr int kContainerHeight = 840;
// What a failed store or a refused address is written in.
const QColor kErrorColor(0xc0, 0x1c, 0x28);

// Labels built here take no focus or selection; authEmail_ turns mouse selection back on for
// itself.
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

// Word-wrapped, at 0.9 of the inherited point size (10 pt becomes 9 pt), and drawn in kErrorColor
// through the palette's WindowText role; it stays empty until a failure is set.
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

// The window is built once and kept: with WA_DeleteOnClose off, close() only hides it, and
// showEvent fills it again on the next show.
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
    // The editor is made without a parent; QScrollArea::setWidget in scrolling() takes ownership
    // of it, as it does of the general tab.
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
    // Both areas get the same stretch, but updateSettingsTabVisibility keeps exactly one visible,
    // so the visible one takes the whole height below the tab row.
    layout->addWidget(generalScroll_, 1);
    layout->addWidget(queriesScroll_, 1);

    connect(tabs_, &QTabBar::currentChanged, this, [this] { updateSettingsTabVisibility(); });

    // The first fill uses whatever the key cache already holds and does not ask the keyring again.
    fillGeneralTab(/*reread=*/false);
    updateSettingsTabVisibility();
    resize(kWidth, kHeight);
}

QScrollArea* SettingsWindow::scrolling(QWidget* container) {
    auto* area = new QScrollArea(this);
    area->setWidget(container);
    // Not resizable: the container keeps its fixed size, and on a window shorter than the content
    // the area scrolls instead of squeezing the placed controls.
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
    // placed passes kContainerHeight with every rectangle; controls inside providerGroup and
    // regionGroup are placed with those groups' own heights, 110 and 40.
    const auto placed = [](QWidget* widget, int x, int y, int w, int h) {
        ui::place(widget, x, y, w, h, kContainerHeight);
        return widget;
    };

    placed(heading(QStringLiteral("Аккаунт"), tab), 20, 820, 200, 20);
    googleSignIn_ = new QPushButton(QStringLiteral("Войти с Google"), tab);
    placed(googleSignIn_, 20, 780, 200, 28);
    appleSignIn_ = new QPushButton(QStringLiteral("Войти с Apple"), tab);
    placed(appleSignIn_, 20, 748, 200, 28);
    // The e-mail label and "Выйти" sit in the rows of the sign-in buttons and start hidden;
    // showAccount swaps the two sets.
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
    // apiKeyStatus_ reports both failed reads and failed stores of the key.
    apiKeyStatus_ = errorLabel(tab);
    placed(apiKeyStatus_, 110, 500, 280, 36);
    apiKeyRetry_ = new QPushButton(QStringLiteral("Повторить"), tab);
    apiKeyRetry_->setAccessibleName(QStringLiteral("Прочитать ключ снова"));
    placed(apiKeyRetry_, 395, 504, 95, 28);
    apiKeyRetry_->hide();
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

    // Each control writes its own setting, when the user changes it.
    SettingsStore& defaults = services_.defaults;
    // Both provider radios write the same boolean, read from the Quillo radio after the click has
    // updated the group, so a click on OpenAI stores false.
    for (QRadioButton* radio : {providerQuillo_, providerOpenAI_}) {
        connect(radio, &QRadioButton::clicked, this, [this, &defaults] {
            defaults.setBool(settings::quilloEnabled.name, providerQuillo_->isChecked());
            saved();
        });
    }
    // The region is stored as "helsinki" or "madrid"; fillGeneralTab shows any stored value other
    // than "helsinki" as Madrid.
    for (QRadioButton* radio : {madrid_, helsinki_}) {
        connect(radio, &QRadioButton::clicked, this, [this, &defaults] {
            defaults.setString(settings::quilloRegion.name,
                               helsinki_->isChecked() ? "helsinki" : "madrid");
            saved();
        });
    }
    connect(priority_, &QCheckBox::clicked, this, [this, &defaults](bool on) {
        defaults.setBool(settings::priority.name, on);
        saved();
    });
    connect(streamingPaste_, &QCheckBox::clicked, this, [this, &defaults](bool on) {
        defaults.setBool(settings::streamingPaste.name, on);
        saved();
    });
    // textEdited fires on every keystroke, so typing "gpt" stores "g", "gp" and then "gpt"; text
    // filled in from code does not fire it.
    connect(modelField_, &QLineEdit::textEdited, this, [this, &defaults](const QString& text) {
        defaults.setString(settings::model.name, text.toStdString());
        saved();
    });
    connect(baseURLField_, &QLineEdit::textEdited, this, [this] { saveBaseURL(); });
    // Typed, pasted, cut or cleared by the user: never a text filled in from code.
    connect(apiKeyField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // The key is trimmed before storing, so " sk-1 " is stored as "sk-1"; saved() runs at
        // once, before the keyring answers.
        storeAPIKey(text.trimmed());
        saved();
    });
    // Retry asks the keyring again instead of reusing the cached answer.
    connect(apiKeyRetry_, &QPushButton::clicked, this, [this] { fillAPIKey(/*reread=*/true); });
    HotkeyCapture& capture = services_.capture;
    // The capture object does the recording; these connections only copy its button title, hotkey
    // text and failure text into the tab, and the tooltip is fetched again each time the hotkey
    // text changes.
    connect(hotkeyButton_, &QPushButton::clicked, &capture, &HotkeyCapture::startHotkeyCapture);
    connect(&capture, &HotkeyCapture::buttonTitleChanged, hotkeyButton_, &QPushButton::setText);
    connect(&capture, &HotkeyCapture::labelTextChanged, hotkeyValue_, [this](const QString& text) {
        hotkeyValue_->setText(text);
        hotkeyValue_->setToolTip(services_.capture.currentHotkeyLongName());
    });
    connect(&capture, &HotkeyCapture::failureChanged, hotkeyFailure_, &QLabel::setText);

    // Focus goes down the tab from the account buttons to the hotkey button; Qt passes over hidden
    // or disabled controls in this chain.
    setTabOrder(googleSignIn_, appleSignIn_);
    setTabOrder(appleSignIn_, signOut_);
    setTabOrder(signOut_, providerQuillo_);
    setTabOrder(providerQuillo_, madrid_);
    setTabOrder(madrid_, helsinki_);
    setTabOrder(helsinki_, providerOpenAI_);
    setTabOrder(providerOpenAI_, apiKeyRetry_);
    setTabOrder(apiKeyRetry_, apiKeyField_);
    setTabOrder(apiKeyField_, modelField_);
    setTabOrder(modelField_, baseURLField_);
    setTabOrder(baseURLField_, priority_);
    setTabOrder(priority_, streamingPaste_);
    setTabOrder(streamingPaste_, hotkeyButton_);
    return tab;
}

void SettingsWindow::fillGeneralTab(bool reread) {
    SettingsStore& defaults = services_.defaults;
    // With no stored model the field shows "gpt-4.1-nano" but nothing is stored, because setText
    // does not raise textEdited; the user's first edit writes the value.
    modelField_->setText(defaults.contains(settings::model.name)
                             ? QString::fromStdString(settings::read(defaults, settings::model))
                             : QStringLiteral("gpt-4.1-nano"));
    baseURLField_->setText(
        QString::fromStdString(settings::read(defaults, settings::openAIBaseURL)));
    // A refusal message left from before would be out of date once the field shows the stored
    // address.
    baseURLStatus_->clear();
    priority_->setChecked(settings::read(defaults, settings::priority));
    // Ticked when nothing is stored: answers are streamed then.
    streamingPaste_->setChecked(settings::read(defaults, settings::streamingPaste));
    // Each pair gets exactly one radio checked from the stored values, so neither exclusive group
    // ends up with both or neither checked.
    const bool quillo = settings::read(defaults, settings::quilloEnabled);
    providerQuillo_->setChecked(quillo);
    providerOpenAI_->setChecked(!quillo);
    const bool inHelsinki = settings::read(defaults, settings::quilloRegion) == "helsinki";
    helsinki_->setChecked(inHelsinki);
    madrid_->setChecked(!inHelsinki);
    hotkeyValue_->setText(services_.capture.currentHotkeyText());
    hotkeyValue_->setToolTip(services_.capture.currentHotkeyLongName());
    // The key comes last, so the key field's enabled state is worked out after the provider radios
    // are set.
    fillAPIKey(reread);
}

void SettingsWindow::fillAPIKey(bool reread) {
    // While Reading, updateQuilloControlsEnabled disables the key field until an answer arrives,
    // so the user cannot type over a key that has not been seen yet.
    keyState_ = KeyState::Reading;
    apiKeyField_->clear();
    apiKeyField_->setPlaceholderText(QStringLiteral("Ключ читается из связки ключей…"));
    apiKeyStatus_->clear();
    apiKeyStatus_->setToolTip(QString());
    apiKeyRetry_->hide();
    updateQuilloControlsEnabled();
    if (reread) {
        services_.apiKeys.refresh();
    }
    // From memory at once, or when the keyring read in flight ends (worker thread).
    const std::uint64_t number = ++keyReads_;
    QPointer<SettingsWindow> self(this);
    QThread* const mainThread = thread();
    services_.apiKeys.withKnownAPIKey(
        [self, number, mainThread](bool known, const std::string& key, const std::string& error) {
            // The key and error are copied into QStrings here, so a queued call does not depend on
            // the callback's arguments staying alive.
            const auto show = [self, number, known, key = QString::fromStdString(key),
                               error = QString::fromStdString(error)] {
                if (self && number == self->keyReads_) {
                    self->showAPIKeyRead(known, key, error);
                }
            };
            // The cache may answer at once on the calling thread or later from a worker; the
            // widgets are only touched on the window's own thread.
            if (QThread::currentThread() == mainThread) {
                show();
            } else {
                QMetaObject::invokeMethod(self, show, Qt::QueuedConnection);
            }
        });
}

void SettingsWindow::showAPIKeyRead(bool known, const QString& key, const QString& error) {
    // Known lets the key field be enabled for OpenAI; Unread keeps it disabled and shows Retry.
    keyState_ = known ? KeyState::Known : KeyState::Unread;
    apiKeyField_->setPlaceholderText(QString());
    apiKeyField_->setText(key);
    apiKeyRetry_->setVisible(!known);
    if (known) {
        apiKeyStatus_->clear();
        apiKeyStatus_->setToolTip(QString());
    } else {
        // The field stays disabled: whatever a save wrote there would replace a key not seen.
        const QString text = QStringLiteral("Ключ не прочитан: ") + error;
        apiKeyStatus_->setText(text);
        apiKeyStatus_->setToolTip(text);
    }
    updateQuilloControlsEnabled();
}

void SettingsWindow::saved() {
    // Enabling is worked out again because a provider radio may just have changed.
    updateQuilloControlsEnabled();
    log("Настройки сохранены");
}

void SettingsWindow::saveBaseURL() {
    // An address is stored once it is one: requests never go to a half-typed one.
    const std::string address = baseURLField_->text().trimmed().toStdString();
    if (address.empty() || isUsableHttpURL(address)) {
        services_.defaults.setString(settings::openAIBaseURL.name, address);
        baseURLStatus_->clear();
        saved();
    } else {
        baseURLStatus_->setText(QStringLiteral("Адрес должен начинаться с http:// или https://"));
    }
}

void SettingsWindow::storeAPIKey(const QString& key) {
    // Stores are numbered like reads: typing "ab" and then "abc" runs stores 1 and 2, and only the
    // outcome of store 2 reaches showAPIKeyError, whichever finishes last.
    const std::uint64_t number = ++keyStores_;
    QPointer<SettingsWindow> self(this);
    services_.apiKeys.storeAPIKey(key.toStdString(), [self, number](const std::string& error) {
        // Always queued, even when the callback runs on the main thread, so the status changes
        // only after the current edit handler has returned.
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
    // An empty error means the store succeeded, and any earlier failure is cleared.
    if (error.isEmpty()) {
        apiKeyStatus_->clear();
        apiKeyStatus_->setToolTip(QString());
        return;
    }
    // The store's own invalid-key message is shown as it is, with no tooltip.
    if (error == QString::fromUtf8(ApiKeyStore::kInvalidKeyText)) {
        apiKeyStatus_->setText(error);
        apiKeyStatus_->setToolTip(QString());
        return;
    }
    // Other errors are sorted by whether they mention "locked"; the raw error goes into the
    // tooltip.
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
         {static_cast<QWidget*>(modelField_), static_cast<QWidget*>(baseURLField_),
          static_cast<QWidget*>(priority_)}) {
        control->setEnabled(openAI);
    }
    // The key field needs both the OpenAI provider and a key already read from the keyring.
    apiKeyField_->setEnabled(openAI && keyState_ == KeyState::Known);
    // The labels themselves are never disabled, so their colour is switched by hand between the
    // desktop's active and disabled text colours to match their fields.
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
    // Index 1 is "Запросы", the second tab added in the constructor.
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
    // Signing out also empties the e-mail label, so no old address stays in the hidden label.
    authEmail_->setText(signedIn ? emailText : QString());
    signOut_->setVisible(signedIn);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // Ends a recording that may be running and puts the hotkey back in the label.
    services_.capture.stopHotkeyCapture(true);
    // Marks the controls as possibly out of date; showEvent fills them again on the next show.
    closed_ = true;
    event->accept();
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Shown again after closing: what other programs changed meanwhile is shown, not overwritten.
    if (closed_ && !event->spontaneous()) {
        closed_ = false;
        fillGeneralTab(/*reread=*/true);
    }
}

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // Only a plain Escape closes the window; Shift+Escape and all other keys go on to the base
    // class.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
