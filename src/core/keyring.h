#pragma once

#include <chrono>
#include <optional>
#include <string>

// Items of the freedesktop Secret Service (GNOME Keyring, KWallet,
// KeePassXC), found by the attributes service and account. Every call is
// bounded in time, so a frozen daemon cannot hang the caller, and a locked or
// missing keyring is told apart from "no such item".
class Keyring {
public:
    struct Result {
        bool ok = false;
        std::string error;                 // why the keyring did not answer, when !ok
        std::optional<std::string> value;  // the secret, for a lookup that found one
    };

    explicit Keyring(std::string service,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

    Result lookup(const std::string& account) const;
    Result store(const std::string& account, const std::string& label,
                 const std::string& secret) const;
    // Succeeds when no item is left, whether or not there was one.
    Result remove(const std::string& account) const;

private:
    // Connects, builds the item's attributes and runs `call` under one deadline.
    template <typename Call>
    Result withService(const std::string& account, Call call) const;

    std::string service_;
    std::chrono::milliseconds timeout_;
};
