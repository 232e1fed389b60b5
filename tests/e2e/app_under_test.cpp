/*
 * Helpers for end-to-end tests that run the application binary as a child process. appBinary and
 * appHomeEnvironment choose the executable and build a private home under a root folder.
 * writeAppSettings and wholeChatAnswer prepare its defaults and a scripted chat reply, and
 * selectedTextOf reads the selection back out of a recorded request. App wraps a ChildProcess
 * whose output is captured and narrows it to lines with the application's log tag. The tag is
 * stripped for reading and added back for waiting.
 */
#include "e2e/app_under_test.h"

#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>

namespace {

const std::string kTag = "[Snipwell] ";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

// A set, non-empty QUILLOAI_E2E_BINARY takes priority; an empty value falls back to the built
// binary.
std::string appBinary() {
    const char* chosen = std::getenv("QUILLOAI_E2E_BINARY");
    return chosen && *chosen ? chosen : QUILLOAI_BINARY;
}

std::map<std::string, std::string> appHomeEnvironment(const std::filesystem::path& root,
                                                      const std::string& chatBaseURL) {
    // The folders are created here because the returned environment only names them.
    for (const char* folder : {"home", "config", "data", "cache"}) {
        std::filesystem::create_directories(root / folder);
    }
    // OPENAI_BASE_URL gets /v1 appended, so chatBaseURL is passed without it.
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

// Builds a 200 reply whose JSON body holds one choice at index 0, with content as the assistant
// message.
ScriptedResponse wholeChatAnswer(const std::string& content) {
    return ScriptedResponse::body(
        200, nlohmann::json{{"choices",
                             {{{"index", 0},
                               {"message", {{"role", "assistant"}, {"content", content}}}}}}}
                 .dump());
}

// Takes the first message's content and returns what follows the first " ↓" line marker, or the
// whole prompt when the marker is absent. parse and at throw on malformed JSON or missing fields.
std::string selectedTextOf(const RecordedRequest& request) {
    const nlohmann::json body = nlohmann::json::parse(request.body);
    const std::string prompt = body.at("messages").at(0).at("content").get<std::string>();
    const std::string marker = " ↓\n";
    const std::size_t at = prompt.find(marker);
    return at == std::string::npos ? prompt : prompt.substr(at + marker.size());
}

App::App(const std::vector<std::string>& command,
         const std::map<std::string, std::string>& environment)
    : process_(command, environment, ChildProcess::Output::Capture) {}

// Lines without the tag, such as other standard error output, are left out.
std::vector<std::string> App::log() const {
    std::vector<std::string> lines;
    for (const std::string& line : process_.lines()) {
        if (startsWith(line, kTag)) {
            lines.push_back(line.substr(kTag.size()));
        }
    }
    return lines;
}

bool App::waitForLog(const std::string& line, std::size_t count,
                     std::chrono::milliseconds bound) const {
    // waitForLog matches a whole tagged line, while waitForLogStart matches only its beginning.
    return process_.waitForLine(kTag + line, count, bound);
}

bool App::waitForLogStart(const std::string& prefix, std::size_t count,
                          std::chrono::milliseconds bound) const {
    const std::string tagged = kTag + prefix;
    return process_.waitForLines(
        [&tagged](const std::string& line) { return startsWith(line, tagged); }, count, bound);
}

// Both counts use a fresh snapshot from log(), so they compare text with the tag already removed.
std::size_t App::countLog(const std::string& line) const {
    const std::vector<std::string> lines = log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::size_t App::countLogStart(const std::string& prefix) const {
    const std::vector<std::string> lines = log();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&prefix](const std::string& line) { return startsWith(line, prefix); }));
}
