/*
 * Runs the Firebase Authentication emulator as a child process, using a generated config on free
 * loopback ports, and polls it until it answers HTTP. It then offers the emulator's REST calls to
 * tests. port_ is only set inside start, so hostPort, deleteAllAccounts and lookup are meaningful
 * only after start. Every REST request goes through call, which sends on the shared transport and
 * waits up to 30 s for the callback. FirebaseEmulatorTest keeps one emulator in static state for a
 * whole suite. Before each test, its SetUp checks the start error, then clears every account and
 * the stored keyring item.
 */
#include "accounts/firebase_emulator.h"

#include "core/deployment_config.h"
#include "core/keyring.h"
#include "support/chat_server.h"
#include "support/test_keyring.h"
#include "support/test_session.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#ifndef FIREBASE_TOOLS_BIN
#error "FIREBASE_TOOLS_BIN names the installed firebase command; the build defines it"
#endif

using namespace std::chrono_literals;

namespace {

bool portAnswers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// Base64url with no trailing '=' padding, the form each JWT segment takes.
std::string base64URL(const std::string& text) {
    return QByteArray::fromStdString(text)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

}  // namespace

FirebaseEmulator::FirebaseEmulator() = default;

FirebaseEmulator::~FirebaseEmulator() {
    // Stops the child, waiting up to 10 s, only when start got far enough to create it.
    if (process_) {
        process_->stop(10s);
    }
}

std::string FirebaseEmulator::start(std::chrono::milliseconds bound) {
    // Returns a message instead of spawning when the command is missing or not executable.
    if (::access(FIREBASE_TOOLS_BIN, X_OK) != 0) {
        return std::string("no ") + FIREBASE_TOOLS_BIN +
               ": install the emulator with scripts/install-deps.sh --tests";
    }
    // Only the auth port is kept, for hostPort; the hub and logging ports are taken fresh and not
    // remembered.
    port_ = unusedLoopbackPort();
    // The hub and the logging port are taken by every emulator run: free
    // ones, so that two test runs never meet. No UI, nothing else.
    const std::string config =
        R"({"emulators":{"auth":{"host":"127.0.0.1","port":)" + std::to_string(port_) +
        R"(},"hub":{"host":"127.0.0.1","port":)" + std::to_string(unusedLoopbackPort()) +
        R"(},"logging":{"host":"127.0.0.1","port":)" + std::to_string(unusedLoopbackPort()) +
        R"(},"ui":{"enabled":false},"singleProjectMode":true}})";
    writeFile(dir_ / "firebase.json", config);
    // HOME and XDG_CONFIG_HOME point into the temporary directory, so the tool touches no user
    // configuration; output is captured so failures can quote it.
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{FIREBASE_TOOLS_BIN, "emulators:start", "--only", "auth",
                                 "--project", projectID, "--config",
                                 (dir_ / "firebase.json").string()},
        std::map<std::string, std::string>{{"HOME", dir_.path().string()},
                                           {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                           {"NO_UPDATE_NOTIFIER", "1"},
                                           {"CI", "1"}},
        ChildProcess::Output::Capture);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Polls every 50 ms, trying a cheap TCP connect before an HTTP request; that request can
    // itself wait up to 30 s in call, so the bound may be overrun by that much.
    while (std::chrono::steady_clock::now() < deadline) {
        // firebase-tools listens on the port for a moment to see that it is
        // free before the emulator takes it: only an HTTP answer means ready.
        if (portAnswers(port_) && answersHTTP()) {
            return {};
        }
        // An exited process will never answer, so waiting stops and its output is reported.
        if (!process_->running()) {
            return "the emulator ended before its port answered:\n" + process_->text();
        }
        std::this_thread::sleep_for(50ms);
    }
    return "the emulator's port did not answer in time:\n" + process_->text();
}

std::string FirebaseEmulator::hostPort() const {
    return "127.0.0.1:" + std::to_string(port_);
}

HttpResponse FirebaseEmulator::call(HttpRequest request) {
    // Shared with the callback, which may come after the wait gave up.
    auto answered = std::make_shared<std::promise<HttpResponse>>();
    std::future<HttpResponse> answer = answered->get_future();
    transport_.send(std::move(request),
                    [answered](const HttpResponse& r) { answered->set_value(r); });
    // After 30 s a made-up error response with status 0 is returned; the callback still holds the
    // promise, so a late set_value has a live target.
    if (answer.wait_for(30s) != std::future_status::ready) {
        return HttpResponse{ErrorValue{"test", 0, "no answer"}, 0, std::nullopt, {}};
    }
    return answer.get();
}

bool FirebaseEmulator::answersHTTP() {
    HttpRequest request;
    request.url = "http://" + hostPort() + "/";
    const HttpResponse r = call(std::move(request));
    // Any HTTP status, even 404, counts as ready; only a transport error or status 0 does not.
    return !r.error && r.status != 0;
}

std::string FirebaseEmulator::deleteAllAccounts() {
    HttpRequest request;
    request.method = "DELETE";
    request.url = "http://" + hostPort() + "/emulator/v1/projects/" + projectID + "/accounts";
    const HttpResponse r = call(std::move(request));
    if (r.error) {
        return "the emulator was not reached: " + r.error->description;
    }
    // Any status other than 200 is reported with the body, which prints as nothing when absent.
    if (r.status != 200) {
        return "the emulator answered " + std::to_string(r.status) + ": " + r.body.value_or("");
    }
    return {};
}

HttpResponse FirebaseEmulator::lookup(const std::string& idToken) {
    HttpRequest request;
    request.url = "http://" + hostPort() +
                  "/identitytoolkit.googleapis.com/v1/accounts:lookup?key=test-api-key";
    request.headers = {{"Content-Type", "application/json"}};
    // The token is placed in the JSON verbatim; base64url JWT text has no characters that need
    // escaping.
    request.body = R"({"idToken":")" + idToken + R"("})";
    return call(std::move(request));
}

std::string fakeIdToken(const std::string& payloadJSON) {
    // The header declares alg none and the signature segment is empty, so the token ends with a
    // dot.
    return base64URL(R"({"alg":"none","typ":"JWT"})") + "." + base64URL(payloadJSON) + ".";
}

void FirebaseEmulatorTest::SetUpTestSuite() {
    // A start failure is stored rather than asserted, so every test in the suite reports it from
    // SetUp.
    emulator_ = new FirebaseEmulator();
    // npm's firebase-tools starts in about 5 s here; a loaded machine may take far longer.
    startError_ = emulator_->start(std::chrono::seconds(180));
}

void FirebaseEmulatorTest::TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
}

void FirebaseEmulatorTest::SetUp() {
    QUILLO_REQUIRE_TEST_SESSION();
    ASSERT_EQ(startError_, "");
    // On failure, the emulator's printed output is attached to the message.
    ASSERT_EQ(emulator_->deleteAllAccounts(), "") << emulator_->output();
    ASSERT_TRUE(Keyring(testKeyringService()).remove(FirebaseAuth::keyringAccount).ok);
}

FirebaseAuth::Options FirebaseEmulatorTest::emulatorOptions() {
    DeploymentConfig config;
    config.set(DeploymentConfig::firebaseAPIKey, "test-api-key");
    config.set(DeploymentConfig::firebaseProjectID, FirebaseEmulator::projectID);
    const std::string host = emulator_->hostPort();
    FirebaseAuth::Options options =
        FirebaseAuth::Options::fromDeployment(config, [host](const char* name) {
            return std::string(name) == "FIREBASE_AUTH_EMULATOR_HOST" ? host : "";
        });
    // This is the same service whose item SetUp removes, so each test starts with nothing the
    // client stored earlier.
    options.keyringService = testKeyringService();
    return options;
}
