// The action menu on a surface of the desktop's own (the Wayland layer
// surface): the real QMenu, never shown itself, drawn into the surface's
// frames and driven by the surface's keys, pointer and dismissal.
#include "tray/action_menu.h"
#include "core/settings_store.h"
#include "platform/fake/fake_desktop.h"
#include "platform/menu_surface.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "templates/template_list.h"

#include <QAction>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

// Records the frames it is given and lets the test be the user at it.
class RecordingMenuSurface : public platform::MenuSurface {
public:
    void show(const QImage& frame, Handlers handlers) override {
        frames.push_back(frame);
        handlers_ = std::move(handlers);
        shown_ = true;
        ++showings;
    }
    void redraw(const QImage& frame) override {
        ASSERT_TRUE(shown_) << "drawn while hidden";
        ASSERT_EQ(frame.size(), frames.back().size()) << "the size changed while shown";
        frames.push_back(frame);
    }
    void hide() override {
        shown_ = false;
        handlers_ = {};
    }
    bool shown() const override { return shown_; }

    void key(Qt::Key code) {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
        ASSERT_TRUE(handlers_.key);
        handlers_.key(event);
    }
    void hover(QPoint at) {
        ASSERT_TRUE(handlers_.hover);
        handlers_.hover(at);
    }
    void click(QPoint at) {
        ASSERT_TRUE(handlers_.click);
        handlers_.click(at);
    }
    void dismiss() {
        ASSERT_TRUE(handlers_.dismissed);
        handlers_.dismissed();
    }

    std::vector<QImage> frames;
    int showings = 0;

private:
    Handlers handlers_;
    bool shown_ = false;
};

class ActionMenuSurfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        templates_.loadQueriesIfNeeded();
        menu_.rebuildActionMenu();
        QObject::connect(&menu_, &ActionMenu::templateChosen, [this](long long index) {
            // Gone before the pick goes on: the keyboard is free again.
            chosen_.push_back({static_cast<int>(index), surface_.shown()});
        });
    }
    QAction* entry(int index) const { return menu_.menu().actions().at(index); }
    QPoint centreOf(int index) const { return menu_.menu().actionGeometry(entry(index)).center(); }

    struct Choice {
        int index;
        bool surfaceShown;
        bool operator==(const Choice&) const = default;
    };

    LogCapture log_;
    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    platform::FakeDesktop desktop_;
    TemplateList templates_{defaults_};
    RecordingMenuSurface surface_;
    ActionMenu menu_{templates_, desktop_, &surface_};
    std::vector<Choice> chosen_;
};

TEST_F(ActionMenuSurfaceTest, ShowsTheMenuAsAFrameOnTheSurfaceNotAsAWindow) {
    menu_.popUp(platform::Point{10, 10});
    ASSERT_EQ(surface_.showings, 1);
    EXPECT_TRUE(surface_.shown());
    EXPECT_FALSE(menu_.menu().isVisible());
    const QImage& frame = surface_.frames.front();
    EXPECT_EQ(frame.size(), menu_.menu().sizeHint());
    // Every entry lies inside the frame, one below the other.
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(
            QRect(QPoint(0, 0), frame.size()).contains(menu_.menu().actionGeometry(entry(i))));
    }
    // Something is drawn: the entries' text is not the background.
    const QRgb background = frame.pixel(frame.width() / 2, 0);
    int differing = 0;
    for (int y = 0; y < frame.height(); ++y) {
        for (int x = 0; x < frame.width(); ++x) {
            differing += frame.pixel(x, y) != background ? 1 : 0;
        }
    }
    EXPECT_GT(differing, 100);
    EXPECT_EQ(menu_.menu().activeAction(), nullptr);
}

// The keys move the highlight as in a popped-up menu, each move drawn anew;
// Return picks the highlighted entry, after the surface is gone.
TEST_F(ActionMenuSurfaceTest, KeysPickTheHighlightedEntry) {
    struct Case {
        std::vector<Qt::Key> keys;
        int chosen;
    };
    const std::vector<Case> cases = {
        {{Qt::Key_Down, Qt::Key_Down, Qt::Key_Return}, 1},
        {{Qt::Key_Down, Qt::Key_Enter}, 0},
        {{Qt::Key_Up, Qt::Key_Return}, 3},
        {{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Return}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.chosen));
        chosen_.clear();
        surface_.frames.clear();
        menu_.popUp(platform::Point{});
        for (Qt::Key key : c.keys) {
            surface_.key(key);
        }
        ASSERT_EQ(chosen_, (std::vector<Choice>{{c.chosen, false}}));
        EXPECT_FALSE(surface_.shown());
        // The first frame, then one per move of the highlight.
        ASSERT_EQ(surface_.frames.size(), c.keys.size());
        EXPECT_NE(surface_.frames[0], surface_.frames[1]) << "the highlight was not drawn";
    }
}

TEST_F(ActionMenuSurfaceTest, EscapeOrTheLossOfTheSurfaceDismissesIt) {
    menu_.popUp(platform::Point{});
    surface_.key(Qt::Key_Down);
    surface_.key(Qt::Key_Escape);
    EXPECT_FALSE(surface_.shown());
    EXPECT_TRUE(chosen_.empty());

    menu_.popUp(platform::Point{});
    EXPECT_EQ(menu_.menu().activeAction(), nullptr) << "opened again with the old highlight";
    surface_.dismiss();
    EXPECT_FALSE(surface_.shown());
    EXPECT_TRUE(chosen_.empty());
    const std::vector<std::string> lines = log_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Меню действий: закрыто без выбора"), 2);
}

TEST_F(ActionMenuSurfaceTest, ThePointerHighlightsAndAClickPicks) {
    menu_.popUp(platform::Point{});
    surface_.hover(centreOf(2));
    EXPECT_EQ(menu_.menu().activeAction(), entry(2));
    EXPECT_EQ(surface_.frames.size(), 2u);
    EXPECT_TRUE(chosen_.empty()) << "pointing is no pick";
    EXPECT_TRUE(surface_.shown());
    surface_.click(centreOf(3));
    EXPECT_EQ(chosen_, (std::vector<Choice>{{3, false}}));
    EXPECT_FALSE(surface_.shown());
}

}  // namespace
