#pragma once

#include <string>
#include <string_view>
#include <vector>

// Keys and tokens as text: which of them may travel in a request header, and
// how every text that leaves the program (a pasted error, a log line) is
// cleaned of them.

// `text` without the spaces, tabs and line breaks around it.
std::string trimmedSecret(std::string_view text);

// Whether `secret` may go into a request header: printable ASCII only (no
// CR, LF or other control characters, nothing beyond ASCII), so it can
// never add a header or a line of its own.
bool isPrintableAscii(std::string_view secret);

// How many leading characters of a secret are enough to give it away: any
// run of this many of its first characters is redacted too (a preview that
// was cut after them, an echo that lost the rest).
inline constexpr std::size_t kRedactedPrefixLength = 8;

// `text` with every occurrence of each non-empty secret replaced by "***":
// in any letter case, and also any run of its first kRedactedPrefixLength or
// more characters (case-insensitive).
std::string redactSecretsIn(std::string text, const std::vector<std::string>& secrets);

// Secrets in use right now, so that every log line is cleaned of them
// (core/log.h). Kept by slot ("the API key", "the ID token"): a newer value
// replaces the older one. Secrets shorter than kRedactedPrefixLength are not
// kept: they are no real key, and would blank out ordinary words. Safe from
// any thread.
void rememberSecret(const std::string& slot, const std::string& secret);
void forgetSecret(const std::string& slot);
// `text` with every remembered secret redacted as redactSecretsIn does.
std::string redactRememberedSecrets(std::string text);
