// Any bytes as the settings file: every reader answers (no crash, no hang, no
// unbounded memory), and the user's bytes stay on disk, as the settings file
// or set aside beside it.
#include "core/log.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "scratch_folder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// The application's keys, and two that a fuzzer finds easily.
const char* const kKeys[] = {
    settings::model.name,
    settings::priority.name,
    settings::streamingPaste.name,
    settings::quilloEnabled.name,
    settings::quilloRegion.name,
    settings::openAIBaseURL.name,
    settings::queries.name,
    settings::hotkeyKeyCode.name,
    settings::hotkeyModifiers.name,
    settings::apiKey,
    "",
    "a",
};

void readEveryValue(const SettingsStore& store) {
    for (const char* key : kKeys) {
        (void)store.contains(key);
        (void)store.boolValue(key);
        (void)store.stringValue(key);
        (void)store.uint32Value(key);
        (void)store.dataValue(key);
        (void)store.listValue(key);
    }
}

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes are the settings file, or a file beside it whose name starts with
// the settings file's name.
bool bytesKept(const std::filesystem::path& folder, const std::string& bytes) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("defaults.json", 0) == 0 &&
            entry.is_regular_file() && contentOf(entry.path()) == bytes) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScopedLogSinks silent{LogSinks{}};
    const std::filesystem::path& folder = fuzz::emptyScratchFolder();
    const std::filesystem::path file = folder / "defaults.json";
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(file, std::ios::binary);
        out << bytes;
    }
    SettingsStore store(file);
    readEveryValue(store);
    readEveryValue(store);
    if (!bytesKept(folder, bytes)) {
        std::fprintf(stderr, "the settings file's bytes are gone after reading it\n");
        std::abort();
    }
    return 0;
}
