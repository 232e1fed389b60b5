// The status item's menu: "Отменить запрос" follows the request, but the
// entries of an open menu never move under the pointer.
#include "tray/status_item.h"
#include "support/wait_until.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

namespace {

class StatusItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        item_.setupMainMenu();
        item_.setupStatusItem();
        menu_ = item_.statusMenu();
        ASSERT_NE(menu_, nullptr);
        cancel_ = entry("Отменить запрос");
        settings_ = entry("Настройки");
        ASSERT_NE(cancel_, nullptr);
        ASSERT_NE(settings_, nullptr);
    }
    void TearDown() override {
        if (menu_ && menu_->isVisible()) {
            menu_->hide();
        }
    }

    QAction* entry(const QString& text) const {
        for (QAction* action : menu_->actions()) {
            if (action->text() == text) {
                return action;
            }
        }
        return nullptr;
    }
    void open() {
        menu_->popup(QPoint(100, 100));
        ASSERT_TRUE(runEventsUntil([this] { return menu_->isVisible(); }))
            << "the menu did not open";
    }
    void close() {
        menu_->hide();
        ASSERT_TRUE(runEventsUntil([this] { return !menu_->isVisible(); }));
    }
    // Where each shown entry is in the open menu, as "x,y w×h".
    std::map<std::string, std::string> places() const {
        std::map<std::string, std::string> where;
        for (QAction* action : menu_->actions()) {
            if (action->isVisible() && !action->isSeparator()) {
                const QRect r = menu_->actionGeometry(action);
                where[action->text().toStdString()] = QString("%1,%2 %3×%4")
                                                          .arg(r.x())
                                                          .arg(r.y())
                                                          .arg(r.width())
                                                          .arg(r.height())
                                                          .toStdString();
            }
        }
        return where;
    }
    // The middle of a shown entry.
    QPoint middleOf(QAction* action) const { return menu_->actionGeometry(action).center(); }
    // Lets the menu lay itself out and paint.
    static void settle() { QTest::qWait(50); }

    StatusItem item_;
    QMenu* menu_ = nullptr;
    QAction* cancel_ = nullptr;
    QAction* settings_ = nullptr;
};

TEST_F(StatusItemTest, TheCancelEntryIsThereOnlyWhileARequestRuns) {
    EXPECT_FALSE(cancel_->isVisible());
    item_.showRequestInFlight(true);
    EXPECT_TRUE(cancel_->isVisible());
    EXPECT_TRUE(cancel_->isEnabled());
    item_.showRequestInFlight(false);
    EXPECT_FALSE(cancel_->isVisible());
}

// The request ends while the menu is open: "Отменить запрос" stays where it
// was, disabled, so a click aimed at it does nothing (it used to vanish and
// the click opened "Настройки"). The menu loses the entry once it closes.
TEST_F(StatusItemTest, AnEntryOfTheOpenMenuStaysDisabledWhenTheRequestEnds) {
    QSignalSpy cancelled(&item_, &StatusItem::cancelRequestRequested);
    QSignalSpy settingsAsked(&item_, &StatusItem::settingsWindowRequested);
    item_.showRequestInFlight(true);
    open();
    settle();
    const std::map<std::string, std::string> opened = places();
    ASSERT_EQ(opened.count("Отменить запрос"), 1u);
    const QPoint aim = middleOf(cancel_);

    item_.showRequestInFlight(false);
    settle();
    EXPECT_TRUE(cancel_->isVisible());
    EXPECT_FALSE(cancel_->isEnabled());
    EXPECT_EQ(places(), opened) << "entries moved under the pointer";
    EXPECT_EQ(menu_->actionAt(aim), cancel_);

    QTest::mouseMove(menu_, aim);
    QTest::mouseClick(menu_, Qt::LeftButton, {}, aim);
    settle();
    EXPECT_EQ(cancelled.count(), 0);
    EXPECT_EQ(settingsAsked.count(), 0)
        << "the click aimed at the cancel entry opened the settings";

    close();
    EXPECT_FALSE(cancel_->isVisible()) << "the menu keeps the entry after it closed";
    open();
    settle();
    EXPECT_EQ(places().count("Отменить запрос"), 0u);
    close();
}

// A request starts while the menu is open: no entry is pushed in above the
// others; "Отменить запрос" is there the next time the menu opens.
TEST_F(StatusItemTest, AnEntryIsNotAddedToTheOpenMenuWhenARequestStarts) {
    open();
    settle();
    const std::map<std::string, std::string> opened = places();
    ASSERT_EQ(opened.count("Отменить запрос"), 0u);
    const QPoint settingsAim = middleOf(settings_);

    item_.showRequestInFlight(true);
    settle();
    EXPECT_EQ(places(), opened) << "entries moved under the pointer";
    EXPECT_EQ(menu_->actionAt(settingsAim), settings_);

    close();
    EXPECT_TRUE(cancel_->isVisible());
    EXPECT_TRUE(cancel_->isEnabled());
    open();
    settle();
    EXPECT_EQ(places().count("Отменить запрос"), 1u);
}

// Ended and started again while the menu stays open: the entry is usable
// again, and a click on it cancels.
TEST_F(StatusItemTest, TheEntryIsEnabledAgainWhenANewRequestStartsWhileTheMenuIsOpen) {
    QSignalSpy cancelled(&item_, &StatusItem::cancelRequestRequested);
    item_.showRequestInFlight(true);
    open();
    settle();
    const std::map<std::string, std::string> opened = places();
    item_.showRequestInFlight(false);
    item_.showRequestInFlight(true);
    settle();
    EXPECT_TRUE(cancel_->isEnabled());
    EXPECT_EQ(places(), opened);

    const QPoint aim = middleOf(cancel_);
    QTest::mouseMove(menu_, aim);
    QTest::mouseClick(menu_, Qt::LeftButton, {}, aim);
    EXPECT_TRUE(runEventsUntil([&] { return cancelled.count() == 1; }));
    EXPECT_TRUE(runEventsUntil([this] { return !menu_->isVisible(); }));
    EXPECT_TRUE(cancel_->isVisible()) << "the request still runs until the pipeline ends it";
}

}  // namespace
