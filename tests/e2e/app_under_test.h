#pragma once

#include "support/chat_server.h"

#include <filesystem>
#include <map>
#include <string>

// What the end-to-end suites of every desktop give the application under
// test, and read back from it.

// QUILLOAI_E2E_BINARY when set, else the quilloai built with the tests.
std::string appBinary();

// HOME and the XDG config, data and cache folders of its own below `root`
// (made here), the loopback chat server as OpenAI (`chatBaseURL`), GLib's
// settings in memory and no accessibility bus: the environment of the
// application under test, before the desktop's own variables.
std::map<std::string, std::string> appHomeEnvironment(const std::filesystem::path& root,
                                                      const std::string& chatBaseURL);

// The settings file the application below `root` reads at start: OpenAI
// with the model "gpt-test", answers streamed or whole.
void writeAppSettings(const std::filesystem::path& root, bool streamingPaste);

// The text a recorded chat-completion request's prompt was built from.
std::string selectedTextOf(const RecordedRequest& request);
