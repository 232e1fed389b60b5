#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Deployment data that is never compiled in: the hosted service's region
// origins, the Firebase project and the Google OAuth client. Read from
// config.json installed in <datadir>/quilloai/, then from
// $XDG_CONFIG_HOME/quilloai/config.json (its non-empty entries win), then
// from the environment. A missing entry reads as the empty text, and the
// feature that needs it fails with its own error.
class DeploymentConfig {
public:
    // The keys of config.json.
    static constexpr const char* quilloMadridURL = "quilloMadridURL";
    static constexpr const char* quilloHelsinkiURL = "quilloHelsinkiURL";
    static constexpr const char* firebaseAPIKey = "firebaseAPIKey";
    static constexpr const char* firebaseProjectID = "firebaseProjectID";
    static constexpr const char* googleClientID = "googleClientID";
    static constexpr const char* googleClientSecret = "googleClientSecret";

    using Environment = std::function<std::string(const char* name)>;

    // The installed file, the user's file and the process environment.
    static DeploymentConfig load();
    // `files` in increasing precedence, then the variables of `environment`.
    static DeploymentConfig load(const std::vector<std::filesystem::path>& files,
                                 const Environment& environment);

    // The installed file and the user's, in increasing precedence.
    static std::vector<std::filesystem::path> defaultFiles();

    std::string value(const std::string& key) const;
    void set(const std::string& key, const std::string& value) { values_[key] = value; }

private:
    void mergeFile(const std::filesystem::path& file);

    std::map<std::string, std::string> values_;
};
