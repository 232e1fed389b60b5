#pragma once

// A private folder for the targets that read files: made on first use under
// the temporary folder, emptied for each input, removed when the run ends.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <stdlib.h>

namespace fuzz {

inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quilloai-fuzz-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        std::atexit([] { std::filesystem::remove_all(scratchFolder()); });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// The scratch folder, emptied.
inline const std::filesystem::path& emptyScratchFolder() {
    const std::filesystem::path& folder = scratchFolder();
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(entry.path());
    }
    return folder;
}

}  // namespace fuzz
