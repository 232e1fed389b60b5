// The stored template list. The input is the list's stored bytes (a JSON
// array), or, after a leading "D", the text of the stored data value itself
// (base64 or not). Decoding then encoding then decoding gives the same list
// and the same bytes; loading gives the decoded list when there is one; every
// loaded template has a canonical identifier; what is stored afterwards is
// what is loaded.
#include "core/log.h"
#include "core/settings_keys.h"
#include "core/settings_store.h"
#include "scratch_folder.h"
#include "templates/template_list.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

bool isCanonicalId(const std::string& id) {
    if (id.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

void checkRoundTrip(const std::vector<QueryItem>& decoded) {
    const std::optional<std::string> encoded = encodeQueryItems(decoded);
    if (!encoded) {
        fail("a decoded list encodes");
    }
    const std::optional<std::vector<QueryItem>> again = decodeQueryItems(*encoded);
    if (!again || *again != decoded) {
        fail("decoding the encoded list gives the list");
    }
    if (encodeQueryItems(*again) != encoded) {
        fail("encoding the list again gives the same bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ScopedLogSinks silent{LogSinks{}};
    const std::string input(reinterpret_cast<const char*>(data), size);
    const bool rawData = !input.empty() && input[0] == 'D';

    std::optional<std::vector<QueryItem>> decoded;
    const std::filesystem::path file = fuzz::emptyScratchFolder() / "defaults.json";
    if (rawData) {
        const nlohmann::json stored = {{settings::queries.name, {{"data", input.substr(1)}}}};
        std::ofstream(file, std::ios::binary)
            << stored.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
        decoded = decodeQueryItems(input);
        if (decoded) {
            checkRoundTrip(*decoded);
        }
        SettingsStore(file).setData(settings::queries.name, Bytes(input.begin(), input.end()));
    }

    SettingsStore store(file);
    TemplateList list(store);
    list.loadQueriesIfNeeded();
    if (decoded && list.queryItems() != *decoded) {
        fail("a list that decodes is loaded as decoded");
    }
    for (const QueryItem& item : list.queryItems()) {
        if (!isCanonicalId(item.id)) {
            fail("every loaded template has a canonical identifier");
        }
    }
    const std::optional<Bytes> stored = SettingsStore(file).dataValue(settings::queries.name);
    const std::optional<std::vector<QueryItem>> reloaded =
        stored ? decodeQueryItems(std::string(stored->begin(), stored->end())) : std::nullopt;
    if (!reloaded || *reloaded != list.queryItems()) {
        fail("what is stored after loading is the loaded list");
    }
    return 0;
}
