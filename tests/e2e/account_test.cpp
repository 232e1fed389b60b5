// The account of the real application: signed in with Google from the
// settings window (the desktop's browser, Google's consent page and token
// endpoint on loopback, the real Firebase Authentication emulator), the
// hosted service answering for the signed-in user, across a restart, until
// the user signs out.
#include "accounts/firebase_auth.h"
#include "accounts/firebase_emulator.h"
#include "accounts/google_token_server.h"
#include "e2e/settings_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace std::chrono_literals;

namespace {

const std::string kClientID = "e2e-client.apps.googleusercontent.com";
const std::string kEmail = "e2e.user@example.com";
const std::string kSignedInLine = "Авторизация: пользователь вошёл uid=";

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class AccountEndToEndTest : public SettingsEndToEndTest {
protected:
    void SetUp() override {
        SettingsEndToEndTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::string error = emulator_.start(120s);
        ASSERT_TRUE(error.empty()) << error;
        google_.setIDToken(true, kEmail);
        const std::filesystem::path& root = root_->path();
        // The deployment data of this installation, pointing at the tests' servers.
        writeFile(root / "config" / "quilloai" / "config.json",
                  "{\"firebaseAPIKey\": \"e2e-api-key\", \"firebaseProjectID\": \"" +
                      std::string(FirebaseEmulator::projectID) + "\", \"googleClientID\": \"" +
                      kClientID + "\"}\n");
        environment_["FIREBASE_AUTH_EMULATOR_HOST"] = emulator_.hostPort();
        environment_["QUILLOAI_GOOGLE_AUTH_URL"] = google_.authURL();
        environment_["QUILLOAI_GOOGLE_TOKEN_URL"] = google_.tokenURL();
        environment_["QUILLOAI_MADRID_URL"] = server_.baseURL() + "/api/transform";
        installBrowser(root);
    }

    void TearDown() override {
        SettingsEndToEndTest::TearDown();
        const Keyring keyring(QUILLOAI_APP_ID);
        keyring.remove(FirebaseAuth::keyringAccount);
        keyring.remove("auth");
    }

    // The desktop's web browser, as xdg-open finds it: a program that follows
    // the consent page's redirect back to the application, as a browser would
    // once the user agreed.
    void installBrowser(const std::filesystem::path& root) {
        const std::filesystem::path browser = root / "browser.sh";
        writeFile(browser,
                  "#!/bin/sh\nexec curl --silent --location --noproxy '*' "
                  "--output /dev/null \"$1\"\n");
        std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
        writeFile(root / "data" / "applications" / "e2e-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=E2E Browser\nExec=" + browser.string() +
                      " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
        writeFile(root / "config" / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                  "x-scheme-handler/https=e2e-browser.desktop\n");
    }

    // The application with its default settings, its launch over.
    void startSignedInOrNot() {
        launchApp();
        ASSERT_TRUE(app_->waitForLogStart("Регистрация горячей клавиши действия 9 статус: "))
            << "the launch did not finish";
    }

    void stopApp() {
        ASSERT_TRUE(app_->process().stop().has_value());
        app_.reset();
    }

    // A transform of line 2 that the hosted service answers with `answer`.
    void transformWithHostedAnswer(const std::string& answer, std::size_t run) {
        server_.enqueue(ScriptedResponse::stream({answer.substr(0, 6), answer.substr(6)}, 20ms, 200,
                                                 "text/plain; charset=utf-8"));
        ASSERT_TRUE(editor_->activate());
        transformSentence("ctrl+alt+super+1", run);
        EXPECT_EQ(editor_->waitForContents(documentWith(answer)), documentWith(answer));
    }

    // Everything the application wrote to standard error, line by line.
    std::string output() {
        std::string text;
        for (const std::string& line : app_->process().lines()) {
            text += line + "\n";
        }
        return text;
    }

    // The value after `name` in the first log line starting with `prefix`,
    // up to `end`; empty when there is none.
    std::string loggedValue(const std::string& prefix, const std::string& name,
                            const std::string& end) {
        for (const std::string& line : app_->log()) {
            const std::size_t at = line.find(name);
            if (line.rfind(prefix, 0) != 0 || at == std::string::npos) {
                continue;
            }
            const std::size_t from = at + name.size();
            return line.substr(from, line.find(end, from) - from);
        }
        return {};
    }

    bool loggedSignedIn() {
        const std::string ending = ", email=" + kEmail;
        for (const std::string& line : app_->log()) {
            if (line.rfind(kSignedInLine, 0) == 0 && line.size() >= ending.size() &&
                line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
                return true;
            }
        }
        return false;
    }

    // Google's and Firebase's tokens and the authorisation code never reach the log.
    void expectNoSecretLogged() {
        std::vector<std::string> secrets = google_.issuedTokens();
        for (const TokenExchange& exchange : google_.exchanges()) {
            for (const char* field : {"code", "code_verifier"}) {
                if (const auto it = exchange.form.find(field); it != exchange.form.end()) {
                    secrets.push_back(it->second);
                }
            }
        }
        secrets.insert(secrets.end(), bearers_.begin(), bearers_.end());
        for (const std::string& line : app_->log()) {
            for (const std::string& secret : secrets) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            }
        }
    }

    // The bearer token of the last request to the hosted service.
    std::string lastBearer() {
        const std::vector<RecordedRequest> requests = server_.requests();
        if (requests.empty() || requests.back().path != "/api/transform") {
            return {};
        }
        const std::string header = requests.back().header("Authorization").value_or("");
        if (header.rfind("Bearer ", 0) != 0) {
            return {};
        }
        bearers_.push_back(header.substr(7));
        return bearers_.back();
    }

    FirebaseEmulator emulator_;
    GoogleTokenServer google_{kClientID, ""};
    std::vector<std::string> bearers_;
};

// Its first run writes the user's data into the log, as asked with
// QUILLOAI_LOG_PRIVATE=1; the second, run as by default, holds none of it.
TEST_F(AccountEndToEndTest, SignedInWithGoogleTheHostedServiceAnswersUntilSignOut) {
    environment_["QUILLOAI_LOG_PRIVATE"] = "1";
    startSignedInOrNot();
    startEditor(documentWith(kSentence));

    // Signed in from the button, through the desktop's browser.
    const xcb_window_t window = openSettings();
    ASSERT_NE(window, XCB_NONE);
    clickAt(window, kGoogleSignInButton);
    ASSERT_TRUE(app_->waitForLogStart(kSignedInLine, 1, 60s)) << "never signed in";
    EXPECT_EQ(google_.consents(), 1);
    EXPECT_TRUE(loggedSignedIn()) << "the user's e-mail is not in the sign-in line";
    ASSERT_TRUE(desktop().xdotool({"key", "Escape"}));

    // The hosted service answers, asked with the user's Firebase ID token.
    transformWithHostedAnswer("Hosted answer one.", 1);
    const std::string token = lastBearer();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(emulator_.lookup(token).status, 200) << "not an ID token of the emulator";

    // Asked for, the user's data is in the log: uid, e-mail, the prompt's
    // first characters, the answer.
    const std::string uid = loggedValue(kSignedInLine, "uid=", ",");
    const std::string promptStart = loggedValue("QuilloAI: старт ", "ввод=\"", "\"");
    EXPECT_GE(uid.size(), 8u);
    EXPECT_NE(uid, "<private>");
    EXPECT_EQ(promptStart.size(), 10u) << "the prompt's first 10 characters";
    for (const std::string& personal :
         {uid, kEmail, promptStart, std::string("Hosted answer one.")}) {
        EXPECT_NE(output().find(personal), std::string::npos) << personal << " is not logged";
    }

    // A restart keeps the user signed in.
    expectNoSecretLogged();
    stopApp();
    environment_["QUILLOAI_LOG_PRIVATE"] = "";
    startSignedInOrNot();
    ASSERT_TRUE(app_->waitForLogStart(kSignedInLine)) << "signed out by the restart";
    transformWithHostedAnswer("Hosted answer two.", 1);
    EXPECT_EQ(emulator_.lookup(lastBearer()).status, 200);

    // By default the same lines say "<private>" in their place.
    EXPECT_EQ(loggedValue(kSignedInLine, "uid=", ","), "<private>");
    EXPECT_EQ(loggedValue(kSignedInLine, "email=", "\n"), "<private>");
    EXPECT_EQ(loggedValue("QuilloAI: старт ", "ввод=\"", "\""), "<private>");
    for (const std::string& personal :
         {uid, kEmail, promptStart, std::string("Hosted"), std::string("answer two"), kSentence}) {
        EXPECT_EQ(output().find(personal), std::string::npos) << personal << " is logged";
    }

    // Signed out, the next transform says so.
    const xcb_window_t again = openSettings();
    ASSERT_NE(again, XCB_NONE);
    clickAt(again, kSignOutButton);
    ASSERT_TRUE(app_->waitForLog("Авторизация: пользователь вышел"));
    ASSERT_TRUE(desktop().xdotool({"key", "Escape"}));
    const std::size_t requestsBefore = server_.requests().size();
    ASSERT_TRUE(editor_->activate());
    ASSERT_TRUE(editor_->waitForFocus());
    editor_->selectLine(2);
    ASSERT_TRUE(desktop().pressHotkey("ctrl+alt+super+1"));
    const std::string refused = documentWith("Ошибка сервера: User not signed in");
    EXPECT_EQ(editor_->waitForContents(refused), refused);
    EXPECT_EQ(server_.requests().size(), requestsBefore);

    expectNoSecretLogged();
}

}  // namespace
