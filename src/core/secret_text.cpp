/*
 * Cleans text of keys and tokens. For each secret, redactOne makes one case-insensitive
 * left-to-right pass over a text and turns every run of the secret's first kRedactedPrefixLength
 * or more characters into "***". redactSecretsIn applies this for a list the caller passes in.
 * rememberSecret, forgetSecret and redactRememberedSecrets keep one process-wide map from slot to
 * secret behind a single mutex, so a log line can be cleaned without the secrets being passed to
 * it.
 */
#include "core/secret_text.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

// Lowers ASCII only, so the bytes of multibyte UTF-8 compare exactly and the locale plays no part.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// How many characters of `secret`, from its start, `text` holds at `at` (any case).
std::size_t matchedPrefix(std::string_view text, std::size_t at, std::string_view secret) {
    std::size_t n = 0;
    while (n < secret.size() && at + n < text.size() && lower(text[at + n]) == lower(secret[n])) {
        ++n;
    }
    return n;
}

// Matching is greedy and never looks back: after a replacement the scan resumes past the matched
// run. With the threshold of 8 and secret "sk-ABCDEFGH1234", the text "key SK-abcdefgh" matches 11
// characters and becomes "key ***". A secret shorter than 8 must appear whole. front() needs a
// non-empty secret; both callers keep empty ones out.
std::string redactOne(std::string text, std::string_view secret) {
    const std::size_t enough = std::min(secret.size(), kRedactedPrefixLength);
    const char first = lower(secret.front());
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = 0;
        if (lower(text[at]) == first) {
            n = matchedPrefix(text, at, secret);
        }
        if (n >= enough) {
            out.append(text, copied, at - copied);
            out += "***";
            at += n;
            copied = at;
        } else {
            ++at;
        }
    }
    // Nothing was replaced, so the input goes back as it was.
    if (copied == 0) {
        return text;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

struct Remembered {
    std::mutex mutex;
    std::map<std::string, std::string> secrets;
};

Remembered& remembered() {
    // A function-local static is built on first use, and its initialisation is thread-safe.
    static Remembered instance;
    return instance;
}

}  // namespace

std::string trimmedSecret(std::string_view text) {
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool isPrintableAscii(std::string_view secret) {
    return std::all_of(secret.begin(), secret.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
}

std::string redactSecretsIn(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (!secret.empty()) {
            text = redactOne(std::move(text), secret);
        }
    }
    return text;
}

void rememberSecret(const std::string& slot, const std::string& secret) {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    // A secret too short to keep also drops the slot's older value, so the slot never keeps a
    // value that is no longer in use.
    if (secret.size() < kRedactedPrefixLength) {
        r.secrets.erase(slot);
    } else {
        r.secrets[slot] = secret;
    }
}

void forgetSecret(const std::string& slot) {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    r.secrets.erase(slot);
}

std::string redactRememberedSecrets(std::string text) {
    Remembered& r = remembered();
    std::lock_guard lock(r.mutex);
    // Secrets are applied in slot-name order. Once a span becomes "***", a later secret can no
    // longer match inside it.
    for (const auto& [slot, secret] : r.secrets) {
        text = redactOne(std::move(text), secret);
    }
    return text;
}
