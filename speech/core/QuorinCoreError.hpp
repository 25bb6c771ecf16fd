#pragma once

// The model runtime core's error: one case carrying a message, whose description is exactly that
// message.

#include <stdexcept>
#include <string>

namespace quorincore {

class QuorinCoreError : public std::runtime_error {
public:
    enum class Kind { invalidConfiguration };

    QuorinCoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::string description() const { return what(); }

private:
    Kind kind_;
};

} // namespace quorincore
