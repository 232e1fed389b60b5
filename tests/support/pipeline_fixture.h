#pragma once

#include "app/application.h"
#include "core/api_key_cache.h"
#include "core/api_key_store.h"
#include "core/deployment_config.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "hotkeys/hotkey_registry.h"
#include "platform/fake/fake_desktop.h"
#include "providers/api_key_source.h"
#include "providers/chat_client.h"
#include "providers/http_transport.h"
#include "support/chat_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_keyring.h"
#include "support/test_session.h"
#include "support/wait_until.h"
#include "templates/template_list.h"
#include "transform/transform_pipeline.h"
#include "tray/action_menu.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

// A whole (not streamed) OpenAI answer holding `content`.
inline std::string wholeAnswer(const std::string& content) {
    return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

// The pieces of a streamed answer, one after the other.
inline std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) {
        text += piece;
    }
    return text;
}

// The whole application, wired as it runs, on the fake desktop, answered by
// a loopback chat-completion server through the real OpenAI client.
class PipelineFixture : public ::testing::Test {
protected:
    static inline const platform::RunningApp kEditor{"editor", 100, 7};
    static inline const platform::RunningApp kTerminal{"terminal", 200, 9};

    void SetUp() override {
        QUILLO_REQUIRE_TEST_SESSION();
        ASSERT_TRUE(apiKeyCache_.writeAPIKey("sk-test")) << "needs the test session's keyring";
        defaults_.setBool(settings::quilloEnabled.name, false);
        defaults_.setString(settings::model.name, "gpt-test");
        defaults_.setBool(settings::priority.name, false);
        desktop_.setFrontmost(kEditor);
        desktop_.scriptCopy("editor", {"selected text", 3, true});
        app_.templates().loadQueriesIfNeeded();
        app_.actionMenu().rebuildActionMenu();
        desktop_.clearJournal();
        logs_.clear();
    }
    void TearDown() override {
        if (inPrivateTestSession()) {
            apiKeyCache_.writeAPIKey("");
        }
    }

    TransformPipeline& pipeline() { return app_.pipeline(); }
    // The main hotkey and the nine action hotkeys, as the launch registers them.
    void registerHotkeys() {
        app_.hotkeys().registerHotkey(49, 6400);
        app_.hotkeys().setupActionHotkeys();
    }
    // SetUp, then the hotkeys as the launch registers them; false when the
    // test is skipped (outside the private test session).
    bool setUpWithHotkeys() {
        PipelineFixture::SetUp();
        if (IsSkipped()) {
            return false;
        }
        registerHotkeys();
        return true;
    }
    void setStreaming(bool on) { defaults_.setBool(settings::streamingPaste.name, on); }

    // Runs the event loop until `done`, at most `boundMs` of real time (scaled). The
    // desktop's due answers run each round; its virtual clock moves only
    // when `advanceMs` is set.
    bool waitFor(const std::function<bool()>& done, int advanceMs = 0, int boundMs = 10000) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!done()) {
            if (elapsed.elapsed() > scaledBound(std::chrono::milliseconds(boundMs)).count()) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            desktop_.advance(advanceMs);
        }
        return true;
    }
    // Every step has run and no request is in flight.
    bool waitForTransformEnd(int advanceMs = 10) {
        return waitFor([this] { return pipeline().idle(); }, advanceMs);
    }
    // Lets late callbacks (a superseded request) arrive.
    void drainEvents() {
        for (int i = 0; i < 20; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            desktop_.advance(10);
        }
    }
    // Everything pasted into `target`, one paste after the other.
    std::string pastedInto(const std::string& target) const {
        std::string pasted;
        for (const std::string& paste : desktop_.pastes(target)) {
            pasted += paste;
        }
        return pasted;
    }
    // The prompt of the n-th request the server saw.
    std::string promptOf(std::size_t n) const {
        const auto body = nlohmann::json::parse(server_.requests().at(n).body);
        return body["messages"][0]["content"].get<std::string>();
    }
    // The log lines with every time stamp written as "t=#" ("от запроса=#").
    std::vector<std::string> logLines() const {
        static const std::regex stamp("(t|от запроса)=[0-9]+мс");
        std::vector<std::string> lines;
        for (const std::string& line : logs_.lines()) {
            lines.push_back(std::regex_replace(line, stamp, "$1=#"));
        }
        return lines;
    }

    // First, so it outlives the client and its network thread, which may
    // still log while the members below are taken down.
    LogCapture logs_;
    TempDir dir_;
    SettingsStore defaults_{dir_ / "defaults.json"};
    Keyring keyring_{testKeyringService()};
    ApiKeyStore apiKeys_{defaults_, keyring_};
    ApiKeyCache apiKeyCache_{apiKeys_};
    CachedApiKeySource apiKeySource_{apiKeyCache_};
    platform::FakeDesktop desktop_;
    DeploymentConfig deployment_;
    ChatServer server_;
    HttpTransport transport_;
    ChatClient client_{defaults_, apiKeySource_, transport_, nullptr,
                       ProviderEndpoints{server_.baseURL() + "/v1", "", ""}};
    Application app_{{desktop_, defaults_, client_, deployment_, apiKeyCache_}};
};
