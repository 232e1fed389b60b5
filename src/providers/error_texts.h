#pragma once

#include "providers/error_value.h"

#include <string>
#include <string_view>
#include <vector>

// The short Russian text pasted in place of an answer when a request failed:
// a fixed phrase for connection problems, the transport's limits and a
// response that is not a chat completion, the keyring's own text when the
// key could not be read (and the credential check's when a key or token is
// unusable), "Ошибка сервера: " followed by the error's own
// description for everything else. Pasted like an answer, it is plain text
// (plainAnswerText): a server's message brings no control characters along,
// and the keys and tokens in use (rememberSecret) are redacted.
std::string userFacingNetworkErrorText(const ErrorValue& error);

// Errors of reading the API key: the description is the whole text the user sees.
inline constexpr const char* kKeyringErrorDomain = "Keyring";
// A key or token that cannot go into a request (control characters, line
// breaks, bytes beyond ASCII): nothing was sent, and the description is the
// whole text the user sees.
inline constexpr const char* kCredentialErrorDomain = "Credentials";
namespace credential_error {
inline constexpr long invalidAPIKey = 1;
inline constexpr long invalidIDToken = 2;
}  // namespace credential_error

// The description of a response whose status is not a success, as pasted and
// logged: the server's own message when the body is the usual JSON error
// ({"error": {"message": …}}), otherwise at most kMaxErrorTextCharacters
// characters of a plain text body; "HTTP <status>" for an empty, HTML or
// non-UTF-8 body. Every secret is replaced by "***" before anything is cut.
std::string httpErrorDescription(long status, std::string_view body, std::string_view contentType,
                                 const std::vector<std::string>& secrets);
inline constexpr int kMaxErrorTextCharacters = 300;

// `text` with every occurrence of each non-empty secret replaced by "***", in
// any letter case, and any run of its first 8 or more characters
// (redactSecretsIn, core/secret_text.h).
std::string redactSecrets(std::string text, const std::vector<std::string>& secrets);
