#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// One POST the token endpoint received and what it answered.
struct TokenExchange {
    std::map<std::string, std::string> form;  // decoded fields
    std::string body;                         // as sent
    std::string contentType;
    int status = 0;
    std::string answer;
};

// Google's consent page and token endpoint for tests, on 127.0.0.1 at a free port. Like
// Google, it trades only a code it issued, once, and only for the verifier
// whose S256 challenge came with the code, from the registered client
// (secret included when it has one) with the same redirect URI. Refusals are
// Google's JSON errors.
class GoogleTokenServer {
public:
    GoogleTokenServer(std::string clientID, std::string clientSecret);
    ~GoogleTokenServer();
    GoogleTokenServer(const GoogleTokenServer&) = delete;
    GoogleTokenServer& operator=(const GoogleTokenServer&) = delete;

    // "http://127.0.0.1:<port>/token"
    std::string tokenURL() const;
    // "http://127.0.0.1:<port>/auth": the consent page, which agrees at once
    // and sends the browser back to the redirect URI with a code.
    std::string authURL() const;
    // How many times the consent page sent a browser back.
    int consents() const;

    // What the consent page hands the browser for this challenge and redirect URI.
    std::string issueCode(const std::string& codeChallenge, const std::string& redirectURI);
    // Whether a successful exchange carries an ID token; with `email` (if
    // any) in its payload.
    void setIDToken(bool withIDToken, std::optional<std::string> email);
    // An ID token without its subject, which Firebase refuses.
    void setIDTokenWithoutSubject(bool without);

    std::vector<TokenExchange> exchanges() const;
    // Tokens handed out so far (access and ID tokens).
    std::vector<std::string> issuedTokens() const;

private:
    struct Grant {
        std::string codeChallenge;
        std::string redirectURI;
    };
    void answer(TokenExchange& exchange);
    static std::string base64URL(const std::string& bytes);

    std::string clientID_;
    std::string clientSecret_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::map<std::string, Grant> grants_;  // by code, until used
    bool withIDToken_ = true;
    bool withoutSubject_ = false;
    std::optional<std::string> email_;
    std::vector<TokenExchange> exchanges_;
    std::vector<std::string> issuedTokens_;
    int counter_ = 0;
    int consents_ = 0;
};
