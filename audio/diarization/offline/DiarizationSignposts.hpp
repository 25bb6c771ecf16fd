#pragma once

// The intervals the offline clustering stages and segmentation mark, on one signposter of the
// diarization subsystem's points-of-interest category.

#include "platform/system/Signpost.hpp"

#include <cstdint>
#include <string>

namespace corvandeli {

[[nodiscard]] const platform::system::Signposter& diarizationSignposter();

// Begins a named interval on construction and ends it on every way out of the scope.
class SignpostInterval {
public:
    explicit SignpostInterval(std::string name);
    ~SignpostInterval();
    SignpostInterval(const SignpostInterval&) = delete;
    SignpostInterval& operator=(const SignpostInterval&) = delete;

private:
    std::string name_;
    std::uint64_t id_;
};

} // namespace corvandeli
