#include "core/url_handoff.h"
#include "support/temp_dir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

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

TEST(UrlHandoff, RunningInstanceReceivesTheUrlsOfASecondStart) {
    TempDir runtime;
    const auto socket = runtime / "app.urls";
    UrlHandoffServer server;
    ASSERT_TRUE(server.listen(socket));
    QSignalSpy received(&server, &UrlHandoffServer::urlsReceived);

    ASSERT_TRUE(
        sendUrlsToRunningInstance({"myapp:/redirect?code=1", "myapp:/redirect?code=2"}, socket));
    ASSERT_TRUE(received.wait(5000));
    EXPECT_EQ(received.at(0).at(0).toStringList(),
              (QStringList{"myapp:/redirect?code=1", "myapp:/redirect?code=2"}));
}

TEST(UrlHandoff, NobodyListening) {
    TempDir runtime;
    EXPECT_FALSE(sendUrlsToRunningInstance({"myapp:/x"}, runtime / "none.urls", 500));
}

TEST(UrlHandoff, SocketLeftByACrashedInstanceIsReplaced) {
    TempDir runtime;
    const auto socket = runtime / "app.urls";
    writeFile(socket, "stale");
    UrlHandoffServer server;
    EXPECT_TRUE(server.listen(socket));
}

}  // namespace
