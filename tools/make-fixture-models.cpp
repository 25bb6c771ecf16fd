// Writes a model folder for tests or benchmarks:
//
//   make-fixture-models <tiny|small|medium|large-v3> <output folder> [--seed N]
//
// The folder receives MelSpectrogram, AudioEncoder, TextDecoder and TextDecoderContextPrefill
// (".mlmodelc" folders) and tokenizer.json / tokenizer_config.json. The sizes other than tiny
// hold random weights of the real widths: several gigabytes for large-v3.

#include "tools/fixtures/WhisperFixtures.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

namespace {

int usage() {
    std::cerr << "usage: make-fixture-models <tiny|small|medium|large-v3> <output folder> [--seed N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) return usage();
    const auto size = sorabeni::tools::fixtureSizeFromRaw(argv[1]);
    if (!size) return usage();
    std::uint64_t seed = 1;
    if (argc == 5) {
        const std::string_view flag = argv[3], value = argv[4];
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seed);
        if (flag != "--seed" || error != std::errc{} || end != value.data() + value.size()) return usage();
    }
    try {
        sorabeni::tools::writeWhisperFixture(argv[2], *size, seed);
    } catch (const std::exception& e) {
        std::cerr << "make-fixture-models: " << e.what() << '\n';
        return 1;
    }
    std::cout << "wrote " << sorabeni::tools::toRaw(*size) << " models to " << argv[2] << '\n';
    return 0;
}
