#pragma once

// Test support for Qt code. Every test program that links app_testing runs its tests inside a
// QGuiApplication on the offscreen platform, made on the main thread before the first test.

#include "platform/testing/ScopedEnvironmentVariable.hpp"

#include <chrono>
#include <functional>

namespace sorabeni::testing {

// Runs the main thread's event loop until `condition` holds or `limit` has passed; returns
// whether it holds. The limit only guards against hangs: keep it generous.
[[nodiscard]] bool waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

using platform::testing::ScopedEnvironmentVariable;

} // namespace sorabeni::testing
