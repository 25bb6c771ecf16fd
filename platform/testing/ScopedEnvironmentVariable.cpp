/*
 * Saves a variable's old state, applies the new one, and applies the saved state on destruction;
 * std::nullopt stands for an unset variable in both directions.
 */
#include "platform/testing/ScopedEnvironmentVariable.hpp"

#include <cstdlib>

namespace platform::testing {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

} // namespace

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name,
                                                     const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // Copied into a string before apply(), because changing the variable may invalidate the
    // pointer getenv returned. An empty value is kept as "", distinct from unset.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    apply(name_, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    apply(name_, old_);
}

} // namespace platform::testing
