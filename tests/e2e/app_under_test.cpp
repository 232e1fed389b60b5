#include "e2e/app_under_test.h"

#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

std::string appBinary() {
    const char* chosen = std::getenv("QUILLOAI_E2E_BINARY");
    return chosen && *chosen ? chosen : QUILLOAI_BINARY;
}

std::map<std::string, std::string> appHomeEnvironment(const std::filesystem::path& root,
                                                      const std::string& chatBaseURL) {
    for (const char* folder : {"home", "config", "data", "cache"}) {
        std::filesystem::create_directories(root / folder);
    }
    return {
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"OPENAI_BASE_URL", chatBaseURL + "/v1"},
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_AT_BRIDGE", "1"},
    };
}

void writeAppSettings(const std::filesystem::path& root, bool streamingPaste) {
    writeFile(root / "config" / "quilloai" / "defaults.json",
              std::string("{\"settings.quilloEnabled\": false, \"settings.model\": \"gpt-test\", "
                          "\"settings.priority\": false, \"settings.streamingPaste\": ") +
                  (streamingPaste ? "true" : "false") + "}\n");
}

std::string selectedTextOf(const RecordedRequest& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body);
    const std::string prompt = body.at("messages").at(0).at("content").get<std::string>();
    const std::string marker = " ↓\n";
    const std::size_t at = prompt.find(marker);
    return at == std::string::npos ? prompt : prompt.substr(at + marker.size());
}
