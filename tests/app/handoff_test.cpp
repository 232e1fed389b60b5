// The running application's hand-off socket, wired as the program wires it,
// on the fake desktop and a loopback chat-completion server: another program
// of the user writing triggers as fast as it can.
#include "core/url_handoff.h"
#include "hotkeys/hotkey_keys.h"
#include "support/pipeline_fixture.h"

#include <QMenu>

#include <gmock/gmock.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

const std::string kDropLine = "Команды: больше 5 за секунду, лишние отброшены до паузы в секунду";

class HandoffTest : public PipelineFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        if (!setUpWithHotkeys()) {
            return;
        }
        setStreaming(false);
        server_.setDefaultResponse(ScriptedResponse::body(200, wholeAnswer("From the socket.")));
        // The user closes the action menu a trigger opens.
        QObject::connect(&pipeline(), &TransformPipeline::actionMenuRequested, &app_,
                         [this] { app_.actionMenu().menu().hide(); });
        ASSERT_TRUE(handoff_.listen(socketPath_));
        app_.acceptHandoff(handoff_);
        logs_.clear();
    }

    // Writes `bytes` to the socket at once and closes it, as a program would.
    void writeToSocket(const std::string& bytes) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath_.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            ASSERT_GT(n, 0);
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }

    std::size_t linesStartingWith(const std::string& prefix) const {
        const std::vector<std::string> lines = logs_.lines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(),
            [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }

    TempDir runtime_;
    std::filesystem::path socketPath_ = runtime_ / "app.urls";
    UrlHandoffServer handoff_{nullptr, [this] { return desktop_.now(); }};
};

// 1,000 lines of one trigger written at once make one or two transforms or
// menus, one log line says the rest were dropped, and the hotkey pressed
// right after works at once; after a second's pause the socket is heard again.
TEST_P(HandoffTest, ABurstOfTriggersRunsOnceAndLeavesTheHotkeyWorking) {
    const std::string& trigger = GetParam();
    const std::string command = "Команда: " + trigger;
    std::string burst;
    for (int i = 0; i < 1000; ++i) {
        burst += trigger + "\n";
    }
    writeToSocket(burst);
    // The virtual clock stands still while the burst is read.
    ASSERT_TRUE(waitFor([&] { return linesStartingWith(command) >= 1; }, 0));
    ASSERT_TRUE(waitForTransformEnd());
    drainEvents();
    EXPECT_LE(linesStartingWith(command), 2u);
    EXPECT_EQ(linesStartingWith(kDropLine), 1u);
    EXPECT_LE(server_.requestCount(), 2u);

    const std::size_t requestsBefore = server_.requestCount();
    const std::size_t pastesBefore = desktop_.pastes("editor").size();
    server_.enqueue(ScriptedResponse::body(200, wholeAnswer("From the hotkey.")));
    ASSERT_TRUE(desktop_.pressHotkey(kActionHotkeyCodes[0], kActionHotkeyModifiers));
    ASSERT_TRUE(waitFor([&] { return desktop_.pastes("editor").size() > pastesBefore; }, 10))
        << "the hotkey did nothing";
    ASSERT_TRUE(waitForTransformEnd());
    EXPECT_EQ(desktop_.pastes("editor").back(), "From the hotkey.");
    EXPECT_EQ(server_.requestCount(), requestsBefore + 1);
    EXPECT_EQ(linesStartingWith("Старт: "), linesStartingWith("Команда: --run") + 1);

    desktop_.advance(1000);
    const std::size_t commandsBefore = linesStartingWith(command);
    writeToSocket(trigger + "\n");
    EXPECT_TRUE(waitFor([&] { return linesStartingWith(command) == commandsBefore + 1; }, 0))
        << "the socket is not heard after the burst";
    EXPECT_EQ(linesStartingWith(kDropLine), 1u);
}

INSTANTIATE_TEST_SUITE_P(Triggers, HandoffTest, ::testing::Values("--run 1", "--menu"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param == "--menu" ? std::string("Menu")
                                                           : std::string("Run1");
                         });

}  // namespace
