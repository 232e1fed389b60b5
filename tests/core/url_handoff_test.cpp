/*
 * Tests how a second start hands URLs and trigger arguments to a running instance over a Unix
 * socket. urlArguments and triggerArguments filter the command line. UrlHandoffServer listens on a
 * socket path and emits urlsReceived and triggerReceived, while sendUrlsToRunningInstance is the
 * sending side. TriggerPace is driven by an injected clock and turns of the event loop, to check
 * which triggers it emits and when it logs dropped ones. Further tests cover no listener, a
 * leftover file at the socket path, and a listener owned by another user.
 */
#include "core/url_handoff.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Only the two entries with a scheme are kept, in input order. A flag, a relative path, the empty
// string and the file URL are dropped.
TEST(UrlHandoff, OnlyAbsoluteUrlsAreHandedOver) {
    const QStringList arguments = {
        "com.googleusercontent.apps.123-abc:/oauthredirect?code=4%2F0A&state=x",
        "https://example.test/callback?code=1",
        "--platform",
        "relative/path",
        "file:///etc/passwd",
        "",
    };
    EXPECT_EQ(urlArguments(arguments),
              (QStringList{"com.googleusercontent.apps.123-abc:/oauthredirect?code=4%2F0A&state=x",
                           "https://example.test/callback?code=1"}));
}

TEST(UrlHandoff, TriggersAreReadFromTheArguments) {
    struct Case {
        QStringList arguments;
        QStringList triggers;
    };
    // Both "--run N" and "--run=N" come out as "--run N", and several triggers in one list keep
    // their order. 0, 10, a missing or non-numeric value, and near-miss spellings such as --menus
    // or -menu give nothing.
    const Case cases[] = {
        {{"--menu"}, {"--menu"}},
        {{"--run", "3"}, {"--run 3"}},
        {{"--run=9", "https://example.test/x"}, {"--run 9"}},
        {{"--run", "1", "--menu"}, {"--run 1", "--menu"}},
        {{"--settings", "--run=2"}, {"--settings", "--run 2"}},
        {{"--run", "0"}, {}},
        {{"--run", "10"}, {}},
        {{"--run"}, {}},
        {{"--run=x"}, {}},
        {{"--menus", "-menu", "--setting"}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(triggerArguments(c.arguments), c.triggers) << c.arguments.join(' ').toStdString();
    }
    // runTriggerNumber reads the number back from the normalised form. It gives nullopt for other
    // triggers and for 12.
    EXPECT_EQ(runTriggerNumber("--run 4"), 4);
    EXPECT_EQ(runTriggerNumber("--menu"), std::nullopt);
    EXPECT_EQ(runTriggerNumber("--run 12"), std::nullopt);
}

TEST(UrlHandoff, RunningInstanceReceivesTheUrlsAndTriggersOfASecondStart) {
    TempDir runtime;
    const auto socket = runtime / "app.urls";
    UrlHandoffServer server;
    ASSERT_TRUE(server.listen(socket));
    QSignalSpy urls(&server, &UrlHandoffServer::urlsReceived);
    QSignalSpy triggers(&server, &UrlHandoffServer::triggerReceived);

    // Lines that are no single trigger are dropped.
    ASSERT_TRUE(sendUrlsToRunningInstance({"myapp:/redirect?code=1", "--run 2", "--run 2 --menu",
                                           "--run x", "--menu", "myapp:/redirect?code=2"},
                                          socket));
    // URLs arrive as one list in a single emission, in order, with trigger lines and malformed
    // lines removed.
    ASSERT_TRUE(urls.wait(5000));
    EXPECT_EQ(urls.at(0).at(0).toStringList(),
              (QStringList{"myapp:/redirect?code=1", "myapp:/redirect?code=2"}));
    // Triggers that come together run once: the last one.
    ASSERT_TRUE(triggers.wait(5000));
    EXPECT_EQ(triggers.at(0).at(0).toString(), "--menu");
    // A size of 1 shows the earlier "--run 2" was never emitted on its own.
    EXPECT_EQ(triggers.size(), 1);

    // One later, after the first was taken, runs too.
    ASSERT_TRUE(sendUrlsToRunningInstance({"--run 3"}, socket));
    ASSERT_TRUE(triggers.wait(5000));
    EXPECT_EQ(triggers.at(1).at(0).toString(), "--run 3");
}

// Offers at given times, each followed by a turn of the event loop unless
// it comes together with the next one.
TEST(TriggerPace, LetsThroughAPersonsPaceAndDropsBursts) {
    // at is the fake clock time in seconds. togetherWithNext skips the event-loop turn, so the
    // next offer arrives before pending triggers can be emitted.
    struct Offer {
        double at;
        const char* trigger;
        bool togetherWithNext = false;
    };
    struct Case {
        const char* name;
        std::vector<Offer> offers;
        QStringList run;
        int dropLines;
    };
    const std::string dropLine =
        "Команды: больше 5 за секунду, лишние отброшены до паузы в секунду";
    // Forty offers 0.1 s apart, ten in each second. The case expects five to pass and exactly one
    // drop line, because the flood never pauses.
    std::vector<Offer> flood;
    for (int i = 0; i < 40; ++i) {
        flood.push_back({i * 0.1, "--run 1"});  // ten a second, for four seconds
    }
    // Two bursts of eight offers within 0.07 s, five seconds apart. Each burst lets its --menu and
    // four "--run 2" through and logs one line, so the pause between bursts resets the limit.
    std::vector<Offer> twoBursts;
    for (double start : {0.0, 5.0}) {
        for (int i = 0; i < 8; ++i) {
            twoBursts.push_back({start + i * 0.01, i == 0 ? "--menu" : "--run 2"});
        }
    }
    const Case cases[] = {
        {"presses a person makes",
         {{0.0, "--run 1"}, {0.3, "--run 2"}, {0.6, "--menu"}, {2.0, "--run 9"}},
         {"--run 1", "--run 2", "--menu", "--run 9"},
         0},
        {"five within a second",
         {{0.0, "--run 1"}, {0.2, "--run 2"}, {0.4, "--run 3"}, {0.6, "--run 4"}, {0.8, "--run 5"}},
         {"--run 1", "--run 2", "--run 3", "--run 4", "--run 5"},
         0},
        {"together, the last one waiting replaces the others",
         {{0.0, "--run 1", true}, {0.0, "--run 2", true}, {0.0, "--menu"}},
         {"--menu"},
         0},
        {"a flood: five, then nothing until it pauses",
         flood,
         {"--run 1", "--run 1", "--run 1", "--run 1", "--run 1"},
         1},
        {"two bursts, one line each",
         twoBursts,
         {"--menu", "--run 2", "--run 2", "--run 2", "--run 2", "--menu", "--run 2", "--run 2",
          "--run 2", "--run 2"},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        double now = 0;
        // The clock lambda reads now by reference, so assigning now before each offer moves time
        // for the pace object.
        TriggerPace pace([&now] { return now; });
        QStringList run;
        QObject::connect(&pace, &TriggerPace::triggerReady,
                         [&run](const QString& trigger) { run << trigger; });
        for (const Offer& offer : c.offers) {
            now = offer.at;
            pace.offer(offer.trigger);
            if (!offer.togetherWithNext) {
                // Pending triggers are emitted only in this turn of the loop. Offers made with no
                // turn in between are merged, and only the last is emitted.
                QCoreApplication::processEvents();
            }
        }
        EXPECT_EQ(run, c.run);
        // LogCapture collects the log lines written during the case. Each case expects exactly
        // dropLines copies of the drop message and nothing else.
        EXPECT_EQ(logs.lines(), std::vector<std::string>(c.dropLines, dropLine));
    }
}

TEST(UrlHandoff, AnotherUsersListenerGetsNothing) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "a listener of another user needs root to set up";
    }
    // Opening the folder to all lets the other user's process create its socket inside it.
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0777);
    const auto path = runtime / "app.urls";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another user: listens, and tells how many bytes came.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts the path short if it exceeds sun_path, and always NUL-terminates it.
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(server, 1) != 0) {
            ::_exit(3);
        }
        const char ready = 'r';
        (void)::write(report[1], &ready, 1);
        // The child reads until the sender closes, then reports through the pipe whether any byte
        // came at all.
        const int peer = ::accept(server, nullptr, nullptr);
        char buffer[256];
        ssize_t total = 0;
        for (ssize_t n; (n = ::read(peer, buffer, sizeof(buffer))) > 0;) {
            total += n;
        }
        const char got = total > 0 ? 'y' : 'n';
        (void)::write(report[1], &got, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char byte = 0;
    ASSERT_EQ(::read(report[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'r');

    // The send must fail and deliver nothing to a listener owned by another user. The 2000 ms
    // bound keeps the call from waiting on it forever.
    EXPECT_FALSE(sendUrlsToRunningInstance({"myapp:/redirect?code=secret"}, path, 2000));
    ASSERT_EQ(::read(report[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'n') << "the code went to another user";
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(report[0]);
}

// With no socket file at the path, the send fails within the 500 ms bound.
TEST(UrlHandoff, NobodyListening) {
    TempDir runtime;
    EXPECT_FALSE(sendUrlsToRunningInstance({"myapp:/x"}, runtime / "none.urls", 500));
}

TEST(UrlHandoff, SocketLeftByACrashedInstanceIsReplaced) {
    TempDir runtime;
    const auto socket = runtime / "app.urls";
    // A plain file already at the socket path, as a crashed instance could leave behind, must not
    // stop listen from succeeding.
    writeFile(socket, "stale");
    UrlHandoffServer server;
    EXPECT_TRUE(server.listen(socket));
}

}  // namespace
