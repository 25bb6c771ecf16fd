#pragma once

// Terse program text for the audio fixture models, on top of ModelBuilder.

#include "platform/ml/testing/ModelBuilder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace corvandeli::testing::detail {

class ProgramText {
public:
    explicit ProgramText(platform::ml::testing::ModelBuilder& builder) : b_(builder) {}

    // "<type> <name> = <call>[name = ...];"
    void op(const std::string& dtype, const std::vector<int64_t>& shape, const std::string& name,
            const std::string& call);
    [[nodiscard]] std::string ints(const std::vector<int64_t>& values) const;
    [[nodiscard]] std::string int32(int64_t value) const;
    [[nodiscard]] std::string boolean(bool value) const;

private:
    platform::ml::testing::ModelBuilder& b_;
};

// The mel bands (the front end's scale from 0 Hz to half the sample rate) whose centres lie in
// [fromHz, toHz): the bands a tone of that range lights up in the log-mel front end.
[[nodiscard]] std::vector<int64_t> melBandsBetween(double sampleRate, int64_t melCount, double fromHz,
                                                   double toHz);

// A weight row that averages the given bands.
void setMean(std::vector<double>& row, const std::vector<int64_t>& bands, double scale = 1.0);

} // namespace corvandeli::testing::detail
