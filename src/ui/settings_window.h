#pragma once

#include <QPointer>
#include <QWidget>

class ApiKeyCache;
class HotkeyCapture;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QTabBar;
class QueryEditor;
class SettingsStore;
class TemplateList;

// The settings window: the "Общие" tab (account, provider, OpenAI options,
// streaming paste, the action-menu hotkey) and the "Запросы" tab (the
// template editor). No Save button: every change is stored at once.
//
// Each setting is written when the user changes its control, and only that
// setting: the API key only when the user typed, pasted or cleared it. Built
// once; each time it is shown again after closing, the controls are filled
// afresh from the settings store and the keyring, so a change made meanwhile
// by another program is shown, never written back over. Until the keyring
// has given the key, the key field is disabled and says why.
//
// The content keeps its size; on a screen too short for it each tab
// scrolls. The selected tab survives closing.
class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    struct Services {
        SettingsStore& defaults;
        ApiKeyCache& apiKeys;
        TemplateList& templates;
        HotkeyCapture& capture;
    };

    static constexpr int kWidth = 520;
    static constexpr int kHeight = 900;

    explicit SettingsWindow(Services services, QWidget* parent = nullptr);

    // The region radios with the hosted service, the OpenAI controls with OpenAI.
    void updateQuilloControlsEnabled();
    // Shows the container of the selected tab and hides the other.
    void updateSettingsTabVisibility();
    // The sign-in buttons work only where signing in is available.
    void setAccountActionsAvailable(bool available);
    // Sign in with Apple needs a system controller this desktop may not have.
    void setAppleSignInAvailable(bool available);
    // Signed in: the e-mail (or "Email не указан") and "Выйти" in place of
    // the sign-in buttons; signed out: the buttons.
    void showAccount(bool signedIn, const QString& emailText);

    QTabBar* settingsTabControl() const { return tabs_; }
    QWidget* generalSettingsContainer() const { return general_; }
    QWidget* querySettingsContainer() const { return queries_; }
    QPushButton* googleSignInButton() const { return googleSignIn_; }
    QPushButton* appleSignInButton() const { return appleSignIn_; }
    QLabel* authEmailLabel() const { return authEmail_; }
    QPushButton* authSignOutButton() const { return signOut_; }
    QRadioButton* providerQuilloRadio() const { return providerQuillo_; }
    QRadioButton* quilloMadridRadio() const { return madrid_; }
    QRadioButton* quilloHelsinkiRadio() const { return helsinki_; }
    QRadioButton* providerOpenAIRadio() const { return providerOpenAI_; }
    QLabel* apiKeyLabel() const { return apiKeyLabel_; }
    QLineEdit* apiKeyField() const { return apiKeyField_; }
    QLabel* apiKeyStatusLabel() const { return apiKeyStatus_; }
    // Shown while the key could not be read: reads it again.
    QPushButton* apiKeyRetryButton() const { return apiKeyRetry_; }
    QLabel* modelLabel() const { return modelLabel_; }
    QLineEdit* modelField() const { return modelField_; }
    QLineEdit* baseURLField() const { return baseURLField_; }
    QLabel* baseURLStatusLabel() const { return baseURLStatus_; }
    QCheckBox* priorityCheckbox() const { return priority_; }
    QCheckBox* streamingPasteCheckbox() const { return streamingPaste_; }
    QLabel* hotkeyValueLabel() const { return hotkeyValue_; }
    QPushButton* hotkeyButton() const { return hotkeyButton_; }
    QLabel* hotkeyFailureLabel() const { return hotkeyFailure_; }
    QueryEditor& queryEditor() const { return *editor_; }

signals:
    void signInWithGoogleRequested();
    void signInWithAppleRequested();
    void signOutRequested();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // What the window knows of the stored key.
    enum class KeyState { Reading, Unread, Known };

    QWidget* buildGeneralTab();
    // Fills the controls from the settings store and the key from the
    // keyring cache; `reread` reads the keyring again first.
    void fillGeneralTab(bool reread);
    void fillAPIKey(bool reread);
    void showAPIKeyRead(bool known, const QString& key, const QString& error);
    // After one setting was written: the provider's controls follow, and the log says so.
    void saved();
    void saveBaseURL();
    QScrollArea* scrolling(QWidget* container);
    // Stores the key off the main thread and shows what became of it.
    void storeAPIKey(const QString& key);
    void showAPIKeyError(const QString& error);

    Services services_;
    QTabBar* tabs_ = nullptr;
    QWidget* general_ = nullptr;
    QWidget* queries_ = nullptr;
    QScrollArea* generalScroll_ = nullptr;
    QScrollArea* queriesScroll_ = nullptr;
    QPushButton* googleSignIn_ = nullptr;
    QPushButton* appleSignIn_ = nullptr;
    QLabel* authEmail_ = nullptr;
    QPushButton* signOut_ = nullptr;
    QRadioButton* providerQuillo_ = nullptr;
    QRadioButton* madrid_ = nullptr;
    QRadioButton* helsinki_ = nullptr;
    QRadioButton* providerOpenAI_ = nullptr;
    QLabel* apiKeyLabel_ = nullptr;
    QLineEdit* apiKeyField_ = nullptr;
    QLabel* apiKeyStatus_ = nullptr;
    QPushButton* apiKeyRetry_ = nullptr;
    QLabel* modelLabel_ = nullptr;
    QLineEdit* modelField_ = nullptr;
    QLabel* baseURLLabel_ = nullptr;
    QLineEdit* baseURLField_ = nullptr;
    QLabel* baseURLStatus_ = nullptr;
    QCheckBox* priority_ = nullptr;
    QCheckBox* streamingPaste_ = nullptr;
    QLabel* hotkeyValue_ = nullptr;
    QPushButton* hotkeyButton_ = nullptr;
    QLabel* hotkeyFailure_ = nullptr;
    QueryEditor* editor_ = nullptr;
    std::uint64_t keyStores_ = 0;  // the latest store's number
    std::uint64_t keyReads_ = 0;   // the latest read's number
    KeyState keyState_ = KeyState::Reading;
    bool closed_ = false;  // closed since the controls were filled
};
