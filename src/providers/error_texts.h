#pragma once

#include "providers/error_value.h"

#include <string>

// The short Russian text pasted in place of an answer when a request failed:
// a fixed phrase for connection problems, "Ошибка сервера: " followed by the
// error's own description for everything else.
std::string userFacingNetworkErrorText(const ErrorValue& error);
