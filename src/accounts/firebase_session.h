#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// Where the two Firebase Authentication services are reached.
struct FirebaseEndpoints {
    std::string identityToolkit = "https://identitytoolkit.googleapis.com/v1";
    std::string secureToken = "https://securetoken.googleapis.com/v1";

    // The emulator at "host:port" serves both under its own origin.
    static FirebaseEndpoints forEmulator(const std::string& hostPort);
    // The emulator named by FIREBASE_AUTH_EMULATOR_HOST when it is set,
    // otherwise Google's services. The emulator speaks plain http, so only
    // one on this machine is taken (a loopback address or "localhost"):
    // requests to another host are refused before any connection (the
    // transport's rule for keys and tokens), and the refusal is logged here.
    static FirebaseEndpoints fromEnvironment(const std::function<std::string(const char*)>& env);
    // Whether "host:port" names this machine.
    static bool isLoopbackHostPort(const std::string& hostPort);
};

// Every answer of the account endpoints is refused past this size: a real
// one is a few kilobytes, and a runaway one must not fill the memory or the
// keyring.
inline constexpr std::size_t kMaxAccountReplyBytes = 1u << 20;

// The longest an ID token is trusted to live, whatever its answer or its exp
// claim say (Firebase's last an hour): a huge lifetime cannot overflow the
// clock or keep a token forever.
inline constexpr std::chrono::hours kMaxTokenLifetime{24};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The signed-in user as the client keeps it. Only the refresh token and the
// user's names are stored (in the keyring); the ID token lives in memory.
struct FirebaseSession {
    std::string uid;
    std::optional<std::string> email;
    std::optional<std::string> displayName;
    std::string refreshToken;
    std::string idToken;  // empty until one is fetched
    std::chrono::system_clock::time_point expiry{};

    bool hasUsableToken(std::chrono::system_clock::time_point now) const;
};

// How long before its expiry an ID token is refreshed instead of handed out.
inline constexpr std::chrono::minutes kTokenRefreshMargin{5};

// The session of a signInWithIdp or accounts:update answer; nothing when it
// lacks the user's id or a token, or when a token holds anything but
// printable ASCII (it would go into a request header). `now` dates the
// token's expiry, at most kMaxTokenLifetime after it.
std::optional<FirebaseSession> sessionFromSignIn(const std::string& body,
                                                 std::chrono::system_clock::time_point now);
// Takes the new tokens of a Secure Token answer; false when it has none, or
// none of printable ASCII.
bool applyTokenAnswer(FirebaseSession& session, const std::string& body,
                      std::chrono::system_clock::time_point now);

// The session's form in the keyring: the refresh token, the id and the names.
std::string storedSession(const FirebaseSession& session);
std::optional<FirebaseSession> sessionFromStored(const std::string& text);

// What the client reads in an ID token's payload (the signature is the
// server's business): its expiry and its audience, the project.
struct IDTokenClaims {
    std::optional<std::chrono::system_clock::time_point> expiry;
    std::optional<std::string> audience;
};
IDTokenClaims claimsOf(const std::string& idToken);
