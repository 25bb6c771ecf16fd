/*
 * Generates two repeatable test signals and parses the table of expected values that belongs to
 * them. Both signals have the same fixed length and take no input, so the table stays valid only
 * while their formulas stay as they are.
 */
#include "audio/asr/encdec/testing/MelReference.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace corvandeli::testing {

std::vector<float> melReferenceTone() {
    std::vector<float> out(kMelReferenceSamples);
    for (int64_t i = 0; i < kMelReferenceSamples; ++i)
        out[static_cast<size_t>(i)] = static_cast<float>(
            0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 16000.0));
    return out;
}

std::vector<float> melReferenceNoise() {
    std::vector<float> out(kMelReferenceSamples);
    uint64_t state = 12345;
    for (auto& value : out) {
        // The state stays below 2^31, so the product fits in 64 bits. The first state is
        // 1406932606, which gives about 0.0931.
        state = (state * 1103515245ULL + 12345ULL) % 2147483648ULL;
        value = static_cast<float>(static_cast<double>(state) / 2147483648.0 * 0.6 - 0.3);
    }
    return out;
}

MelReferenceTable readMelReference(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    MelReferenceTable table;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string front, signal;
        int64_t band = 0;
        fields >> front >> signal >> band;
        std::vector<double> values;
        // Reads until the line ends or a field is not a number, so rows may differ in length.
        for (double v = 0; fields >> v;) values.push_back(v);
        // A repeated key replaces the earlier row.
        table[{front, signal, band}] = std::move(values);
    }
    return table;
}

} // namespace corvandeli::testing
