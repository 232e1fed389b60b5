#include "accounts/google_token_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QCryptographicHash>
#include <QUuid>

#include <stdexcept>

namespace {

using nlohmann::json;

// Google-style JSON error, for example {"error":"invalid_grant","error_description":"Bad
// Request"}.
std::string refusal(const std::string& error, const std::string& description) {
    return json{{"error", error}, {"error_description", description}}.dump();
}

// Thirty-two hex digits from a fresh UUID, without braces or dashes, so each code, token and
// signature differs.
std::string randomPart() {
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

}  // namespace

GoogleTokenServer::GoogleTokenServer(std::string clientID, std::string clientSecret)
    : clientID_(std::move(clientID)),
      clientSecret_(std::move(clientSecret)),
      server_(std::make_unique<httplib::Server>()) {
    // At most one request per connection, so a client cannot send a second request over a
    // kept-alive socket.
    server_->set_keep_alive_max_count(1);
    server_->Post("/token", [this](const httplib::Request& request, httplib::Response& response) {
        TokenExchange exchange;
        // Both the raw body and the decoded fields are kept, so tests can check escaping as sent
        // and values as read.
        exchange.body = request.body;
        exchange.contentType = request.get_header_value("Content-Type");
        // httplib decodes a form body into the parameters.
        for (const auto& [name, value] : request.params) {
            exchange.form[name] = value;
        }
        {
            // Checking and recording under one lock keeps grants_ and exchanges_ consistent for
            // any test reading them meanwhile.
            std::lock_guard lock(mutex_);
            answer(exchange);
            exchanges_.push_back(exchange);
        }
        // Every path through answer() sets both status and answer, whether refusal or success.
        response.status = exchange.status;
        response.set_content(exchange.answer, "application/json; charset=utf-8");
    });
    // The consent page of a user who agrees at once: back to the redirect
    // URI with a code and the state, as Google sends the browser.
    server_->Get("/auth", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string redirectURI = request.get_param_value("redirect_uri");
        // Anything other than the registered client, S256 and an http loopback redirect gets a
        // plain 400 and no redirect, so a test sees the mismatch instead of a code.
        if (request.get_param_value("client_id") != clientID_ ||
            request.get_param_value("code_challenge_method") != "S256" ||
            redirectURI.rfind("http://127.0.0.1:", 0) != 0) {
            response.status = 400;
            response.set_content("invalid_request", "text/plain");
            return;
        }
        const std::string code = issueCode(request.get_param_value("code_challenge"), redirectURI);
        const auto escaped = [](const std::string& text) {
            return QByteArray::fromStdString(text).toPercentEncoding().toStdString();
        };
        response.set_redirect(redirectURI + "/?state=" + escaped(request.get_param_value("state")) +
                              "&code=" + escaped(code) + "&scope=email%20openid");
        std::lock_guard lock(mutex_);
        ++consents_;
    });
    // A non-positive result is taken as a failed bind.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("the token server could not bind a loopback port");
    }
    // listen_after_bind blocks on this thread until stop() is called from the destructor.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing to a loop that has not started yet.
    while (!server_->is_running()) {
        std::this_thread::yield();
    }
}

GoogleTokenServer::~GoogleTokenServer() {
    // stop() must come before join(), since the listening loop never returns by itself and join()
    // would wait forever.
    server_->stop();
    thread_.join();
}

// The port is fixed once at construction, so this URL stays valid for the server's lifetime.
std::string GoogleTokenServer::tokenURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/token";
}

std::string GoogleTokenServer::authURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/auth";
}

int GoogleTokenServer::consents() const {
    std::lock_guard lock(mutex_);
    return consents_;
}

std::string GoogleTokenServer::issueCode(const std::string& codeChallenge,
                                         const std::string& redirectURI) {
    // Google's codes carry a "/", which the redirect and the form must escape.
    const std::string code = "4/0Acode-" + randomPart();
    std::lock_guard lock(mutex_);
    // The grant waits here until an exchange presents this exact code.
    grants_[code] = {codeChallenge, redirectURI};
    return code;
}

void GoogleTokenServer::setIDToken(bool withIDToken, std::optional<std::string> email) {
    // Affects only exchanges answered after this call.
    std::lock_guard lock(mutex_);
    withIDToken_ = withIDToken;
    email_ = std::move(email);
}

void GoogleTokenServer::setIDTokenWithoutSubject(bool without) {
    std::lock_guard lock(mutex_);
    withoutSubject_ = without;
}

std::vector<TokenExchange> GoogleTokenServer::exchanges() const {
    // Returns a copy, so callers can iterate while the server thread keeps appending.
    std::lock_guard lock(mutex_);
    return exchanges_;
}

std::vector<std::string> GoogleTokenServer::issuedTokens() const {
    std::lock_guard lock(mutex_);
    return issuedTokens_;
}

std::string GoogleTokenServer::base64URL(const std::string& bytes) {
    return QByteArray::fromStdString(bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

// Runs with mutex_ held. Checks go in order, content type, grant type, client, code, redirect URI,
// verifier, and the first one failing sets the refusal and returns.
void GoogleTokenServer::answer(TokenExchange& exchange) {
    const auto field = [&exchange](const char* name) {
        const auto it = exchange.form.find(name);
        return it == exchange.form.end() ? std::string() : it->second;
    };
    const auto refuse = [&exchange](int status, const std::string& error,
                                    const std::string& description) {
        exchange.status = status;
        exchange.answer = refusal(error, description);
    };
    // A prefix match, so a charset parameter after the media type still passes.
    if (exchange.contentType.rfind("application/x-www-form-urlencoded", 0) != 0) {
        return refuse(400, "invalid_request", "Expected a form body.");
    }
    if (field("grant_type") != "authorization_code") {
        return refuse(400, "unsupported_grant_type", "Invalid grant_type: " + field("grant_type"));
    }
    const bool secretSent = exchange.form.count("client_secret") != 0;
    // The secret must be sent exactly when one is configured and must match: an empty
    // client_secret field with none configured still fails, because secretSent is then true.
    if (field("client_id") != clientID_ || secretSent != !clientSecret_.empty() ||
        field("client_secret") != clientSecret_) {
        return refuse(401, "invalid_client", "Unauthorized");
    }
    const auto grant = grants_.find(field("code"));
    // An unknown code, or one already used, is invalid_grant.
    if (grant == grants_.end()) {
        return refuse(400, "invalid_grant", "Bad Request");
    }
    // A code is good for one exchange, whatever its outcome.
    const Grant issued = grant->second;
    // Erased before the remaining checks, so a wrong redirect URI or verifier also burns the code.
    grants_.erase(grant);
    if (field("redirect_uri") != issued.redirectURI) {
        return refuse(400, "redirect_uri_mismatch", "Bad Request");
    }
    const std::string verifier = field("code_verifier");
    const std::string challenge = base64URL(
        QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
            .toStdString());
    // S256: the base64url SHA-256 of the verifier must equal the stored challenge, and the
    // verifier must be 43 to 128 characters; the 32-byte digest always encodes to 43 characters.
    if (verifier.size() < 43 || verifier.size() > 128 || challenge != issued.codeChallenge) {
        return refuse(400, "invalid_grant", "Invalid code verifier.");
    }

    const std::string accessToken = "ya29.access-" + randomPart();
    json reply{{"access_token", accessToken},
               {"expires_in", 3599},
               {"scope", "openid https://www.googleapis.com/auth/userinfo.email"},
               {"token_type", "Bearer"}};
    // Each issued token is recorded so tests can look for it where it must not appear.
    issuedTokens_.push_back(accessToken);
    if (withIDToken_) {
        // The claims are fixed apart from the optional removal of "sub" and the optional e-mail
        // pair.
        json claims{{"iss", "https://accounts.google.com"},
                    {"aud", clientID_},
                    {"sub", "110169484474386276334"},
                    {"iat", 1700000000},
                    {"exp", 1700003600}};
        if (withoutSubject_) {
            claims.erase("sub");
        }
        if (email_) {
            claims["email"] = *email_;
            claims["email_verified"] = true;
        }
        // Three base64url parts joined by dots; the third is random text, not a real signature.
        const std::string idToken = base64URL(json{{"alg", "RS256"}, {"typ", "JWT"}}.dump()) + "." +
                                    base64URL(claims.dump()) + "." +
                                    base64URL("signature-" + randomPart());
        reply["id_token"] = idToken;
        issuedTokens_.push_back(idToken);
    }
    // Success always answers 200 with the JSON built above.
    exchange.status = 200;
    exchange.answer = reply.dump();
}
