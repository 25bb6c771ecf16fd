#pragma once

// Test support: an environment variable changed for one scope.

#include <optional>
#include <string>

namespace platform::testing {

// Sets the variable to `value` (std::nullopt: unsets it) for the life of the object, then puts
// back what was there before, including its absence. Not thread-safe: the environment is
// process-wide, so change it only while no other thread reads it.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

} // namespace platform::testing
