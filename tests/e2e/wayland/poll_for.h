#pragma once

#include <chrono>
#include <functional>

// Waits for `condition`, checking every few milliseconds; false after `bound`.
bool pollFor(const std::function<bool()>& condition,
             std::chrono::milliseconds bound = std::chrono::seconds(10));
