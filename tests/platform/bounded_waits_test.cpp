// The change waits of the real back ends: each back end's rules for no time
// at all and for the limit, on Qt's own event loop.
#include "platform/bounded_waits.h"

#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <optional>
#include <string>

namespace {

using platform::ChangeWaits;
using platform::Delivery;

const ChangeWaits::Rules kX11{.noTimeSeesMove = false, .atLimit = Delivery::Posted};
const ChangeWaits::Rules kWayland{.noTimeSeesMove = true, .atLimit = Delivery::Immediate};

struct Case {
    const char* name;
    ChangeWaits::Rules rules;
    bool movedBefore;  // the count left the baseline before the wait
    int timeoutMs;
    bool expected;
};

TEST(ChangeWaits, AnswerAsEachBackEndDoes) {
    const Case cases[] = {
        {"X11, moved, no time", kX11, true, 0, false},
        {"Wayland, moved, no time", kWayland, true, 0, true},
        {"X11, moved", kX11, true, 1000, true},
        {"Wayland, moved", kWayland, true, 1000, true},
        {"X11, not moved, no time", kX11, false, 0, false},
        {"Wayland, not moved, no time", kWayland, false, -5, false},
        {"X11, not moved, limit", kX11, false, 20, false},
        {"Wayland, not moved, limit", kWayland, false, 20, false},
    };
    for (const Case& c : cases) {
        std::int64_t count = c.movedBefore ? 1 : 0;
        ChangeWaits waits(c.rules, [&count] { return count; });
        std::optional<bool> changed;
        int answers = 0;
        waits.wait(0, c.timeoutMs, [&](bool result) {
            changed = result;
            ++answers;
        });
        EXPECT_FALSE(changed) << c.name << ": answered inside the call";
        EXPECT_TRUE(runEventsUntil([&] { return changed.has_value(); })) << c.name;
        EXPECT_EQ(changed, c.expected) << c.name;
        waits.moved(count + 1);  // a later move does not answer again
        // Whatever was posted before this marker has run once it has.
        bool flushed = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&flushed] { flushed = true; }, Qt::QueuedConnection);
        EXPECT_TRUE(runEventsUntil([&] { return flushed; }));
        EXPECT_EQ(answers, 1) << c.name;
    }
}

// A move ends every wait whose baseline it left, and only those; a change
// first seen when the count is read at the limit still counts.
TEST(ChangeWaits, MovesEndTheWaitsTheyConcern) {
    for (const auto& [name, rules] : {std::pair{"X11", kX11}, std::pair{"Wayland", kWayland}}) {
        std::int64_t count = 0;
        std::int64_t reportedAtRead = 0;  // a change the notifier has not reported yet
        ChangeWaits* self = nullptr;
        ChangeWaits waits(rules, [&] {
            if (reportedAtRead != 0) {
                count = reportedAtRead;
                reportedAtRead = 0;
                self->moved(count);
            }
            return count;
        });
        self = &waits;
        std::optional<bool> fromZero;
        std::optional<bool> fromOne;
        waits.wait(0, 5000, [&](bool changed) { fromZero = changed; });
        count = 1;
        waits.moved(1);
        EXPECT_TRUE(runEventsUntil([&] { return fromZero.has_value(); })) << name;
        EXPECT_EQ(fromZero, true) << name;
        waits.wait(1, 40, [&](bool changed) { fromOne = changed; });
        waits.moved(1);  // not a move away from its baseline
        reportedAtRead = 2;
        EXPECT_TRUE(runEventsUntil([&] { return fromOne.has_value(); })) << name;
        EXPECT_EQ(fromOne, true) << name << ": the change read at the limit";
    }
}

}  // namespace
