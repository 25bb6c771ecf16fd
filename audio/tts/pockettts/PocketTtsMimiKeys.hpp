#pragma once

// The outputs of the streaming codec decoder, found in its description: the audio frame and,
// for each state input, the output that carries that state's next value (same name, else the
// first unused output of the same shape in number order).
//
//   const auto keys = PocketTtsMimiKeys::discover(decoder.modelDescription());

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModelDescription.hpp"

namespace corvandeli {

struct PocketTtsMimiKeys {
    class DiscoveryError : public std::runtime_error {
    public:
        // Declaration order is the order of the cases.
        enum class Kind { unmatchedStateInput, missingAudioOutput };

        [[nodiscard]] static DiscoveryError unmatchedStateInput(std::string name, std::vector<int64_t> shape);
        [[nodiscard]] static DiscoveryError missingAudioOutput();

        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] const std::string& name() const noexcept { return name_; }
        [[nodiscard]] const std::vector<int64_t>& shape() const noexcept { return shape_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        DiscoveryError(Kind kind, std::string name, std::vector<int64_t> shape, const std::string& text);
        Kind kind_;
        std::string name_;
        std::vector<int64_t> shape_;
    };

    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };

    std::string audioOutput;
    std::vector<StatePair> stateMapping; // in the order of mimiStateInputNames
    // Every input but "latent" that has a multi-array constraint, also those not paired.
    std::map<std::string, std::vector<int64_t>> stateShapes;

    // The decoder's state inputs in pairing order.
    static const std::array<std::string_view, 24> mimiStateInputNames;

    // Reads only the description; never runs the model.
    [[nodiscard]] static PocketTtsMimiKeys discover(const platform::ml::MLModelDescription& description);
};

} // namespace corvandeli
