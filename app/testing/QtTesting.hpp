#pragma once

// Test support for Qt code. Every test program that links app_testing runs its tests inside a
// QGuiApplication on the offscreen platform, made on the main thread before the first test.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace sorabeni::testing {

// Runs the main thread's event loop until `condition` holds or `limit` has passed; returns
// whether it holds. The limit only guards against hangs: keep it generous.
[[nodiscard]] bool waitUntil(const std::function<bool()>& condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironmentVariable() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace sorabeni::testing
