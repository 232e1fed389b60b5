/*
 * Sets up AppDelegate's fixed hotkey identifiers and frees the two windows it holds directly when
 * it is destroyed.
 */
#include "app/app_delegate.h"

#include "templates/global_hotkeys.h"

#include <QMenu>
#include <QWidget>

namespace {

std::array<platform::HotKeyID, 9> actionHotKeyIdentifiers() {
    std::array<platform::HotKeyID, 9> ids{};
    for (std::uint32_t i = 0; i < ids.size(); ++i) {
        // The nine action hotkeys take numbers 2 through 10 under kHotKeySignature.
        ids[i] = platform::HotKeyID{kHotKeySignature, i + 2};
    }
    return ids;
}

}  // namespace

AppDelegate::AppDelegate(platform::DesktopServices& desktop, SettingsStore& defaults,
                         ApiKeyStore& apiKeys, QObject* parent)
    : QObject(parent),
      desktop(desktop),
      apiKeys(apiKeys),
      defaults(defaults),
      actionMenu(new QMenu()),
      hotKeyID{kHotKeySignature, kMainHotKeyNumber},
      actionHotKeyIDs(actionHotKeyIdentifiers()) {}

AppDelegate::~AppDelegate() {
    // data() is null when the spinner window is already gone, and deleting null does nothing. The
    // action menu has no parent, so it is deleted here.
    delete spinnerWindow.data();
    delete actionMenu;
}
