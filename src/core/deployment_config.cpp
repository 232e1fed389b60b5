/*
 * Builds a map from keys to texts out of JSON config files and then environment variables, each
 * later source overwriting the entries it sets. load reads the files in the order given through
 * mergeFile, which keeps only the non-empty string members of a top-level JSON object. It then
 * applies the two region URL overrides whose variables are non-empty. defaultFiles lists the
 * installed file first and the user's file second, so the user's entries win.
 */
#include "core/deployment_config.h"

#include "core/log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef QUILLOAI_DATADIR
#error "QUILLOAI_DATADIR names the installed data folder; the build defines it"
#endif

namespace {

// Variables that override single entries, for tests and for users who run a
// compatible service themselves.
constexpr std::pair<const char*, const char*> kEnvironmentOverrides[] = {
    {"QUILLOAI_MADRID_URL", DeploymentConfig::quilloMadridURL},
    {"QUILLOAI_HELSINKI_URL", DeploymentConfig::quilloHelsinkiURL},
};

// An unset variable reads as the empty text, which load treats as no override.
std::string processEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

DeploymentConfig DeploymentConfig::load() {
    return load(defaultFiles(), processEnvironment);
}

DeploymentConfig DeploymentConfig::load(const std::vector<std::filesystem::path>& files,
                                        const Environment& environment) {
    DeploymentConfig config;
    for (const auto& file : files) {
        config.mergeFile(file);
    }
    for (const auto& [variable, key] : kEnvironmentOverrides) {
        const std::string value = environment(variable);
        if (!value.empty()) {
            config.values_[key] = value;
        }
    }
    return config;
}

std::vector<std::filesystem::path> DeploymentConfig::defaultFiles() {
    std::filesystem::path userConfig;
    // XDG_CONFIG_HOME counts only as an absolute path starting with '/'; otherwise HOME/.config is
    // used. With neither set, only the installed file is read.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
        userConfig = config;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home) {
        userConfig = std::filesystem::path(home) / ".config";
    }
    std::vector<std::filesystem::path> files{std::filesystem::path(QUILLOAI_DATADIR) /
                                             "config.json"};
    if (!userConfig.empty()) {
        files.push_back(userConfig / "quilloai" / "config.json");
    }
    return files;
}

std::string DeploymentConfig::value(const std::string& key) const {
    const auto it = values_.find(key);
    return it != values_.end() ? it->second : std::string();
}

void DeploymentConfig::mergeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return;
    }
    std::stringstream content;
    content << in.rdbuf();
    // Parsing without exceptions gives a discarded value on bad JSON, which is not an object. A
    // malformed file is therefore logged and skipped, and the other files still apply.
    const nlohmann::json parsed = nlohmann::json::parse(content.str(), nullptr, false);
    if (!parsed.is_object()) {
        logWarning("Файл конфигурации не читается: " + file.string());
        return;
    }
    for (const auto& [key, value] : parsed.items()) {
        if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
            values_[key] = value.get<std::string>();
        }
    }
}
