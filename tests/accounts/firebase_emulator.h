#pragma once

#include "accounts/firebase_auth.h"
#include "e2e/child_process.h"
#include "providers/http_transport.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

// The Firebase Authentication emulator (firebase-tools from the npm registry,
// installed by scripts/install-deps.sh --tests into tests/accounts/emulator),
// started for the tests on free loopback ports, offline, with a HOME of its
// own, and stopped by its process id.
class FirebaseEmulator {
public:
    static constexpr const char* projectID = "demo-test";

    FirebaseEmulator();
    ~FirebaseEmulator();
    FirebaseEmulator(const FirebaseEmulator&) = delete;
    FirebaseEmulator& operator=(const FirebaseEmulator&) = delete;

    // Starts it and waits until it answers HTTP; the error text when it
    // did not within `bound` (with what it printed).
    std::string start(std::chrono::milliseconds bound);
    // What the emulator printed so far, for a failure's message.
    std::string output() const { return process_ ? process_->text() : std::string(); }
    // "127.0.0.1:<port>", as FIREBASE_AUTH_EMULATOR_HOST takes it.
    std::string hostPort() const;

    // Calls of the emulator's own REST API, for the tests' checks.
    // Forgets every account (and with them every refresh token); the empty
    // text, or what went wrong.
    std::string deleteAllAccounts();
    // The answer of accounts:lookup for an ID token: 200 and the user's
    // record when the emulator issued the token.
    HttpResponse lookup(const std::string& idToken);

private:
    bool answersHTTP();
    HttpResponse call(HttpRequest request);

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
    HttpTransport transport_;
};

// An unsigned JWT, as the emulator takes a fake identity provider's ID token.
std::string fakeIdToken(const std::string& payloadJSON);

// A test suite sharing one emulator, started before its first test and
// stopped after its last; each test starts with no account and no stored user.
class FirebaseEmulatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    // A client's options for the emulator, its keyring item the test process's own.
    static FirebaseAuth::Options emulatorOptions();

    static inline FirebaseEmulator* emulator_ = nullptr;
    static inline std::string startError_;
};
