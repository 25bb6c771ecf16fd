// Where the benchmarks that run the speech pipeline find their fixture model folder, and of which
// size: written once into SORABENI_FIXTURE_DIR, when set, for later runs to reuse (the larger
// sizes take a while to write), else into a temporary folder.

#pragma once

#include "platform/testing/TemporaryFolder.hpp"
#include "tools/fixtures/WhisperFixtures.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace sorabeni::bench {

// SORABENI_FIXTURE_SIZE ("tiny", "small", "medium" or "large-v3"), when set; else `fallback`.
inline tools::FixtureSize fixtureSize(tools::FixtureSize fallback) {
    const char* raw = std::getenv("SORABENI_FIXTURE_SIZE");
    if (!raw) return fallback;
    const auto size = tools::fixtureSizeFromRaw(raw);
    if (!size) throw std::runtime_error(std::string("unknown fixture size ") + raw);
    return *size;
}

// The fixture of `size` under SORABENI_FIXTURE_DIR, when set, else under `temporary` (made on
// first use, and kept by the caller for as long as the folder is needed).
inline std::filesystem::path
whisperFixtureFolder(tools::FixtureSize size,
                     std::unique_ptr<platform::testing::TemporaryFolder>& temporary) {
    std::filesystem::path root;
    if (const char* dir = std::getenv("SORABENI_FIXTURE_DIR")) {
        root = dir;
    } else {
        if (!temporary)
            temporary = std::make_unique<platform::testing::TemporaryFolder>("sorabeni-bench-fixture");
        root = temporary->path();
    }
    const auto folder = root / std::string(tools::toRaw(size));
    if (!std::filesystem::exists(folder / "TextDecoder.mlmodelc" / "model.mil") ||
        !std::filesystem::exists(folder / "tokenizer.json")) {
        std::cerr << "writing the " << tools::toRaw(size) << " fixture into " << folder << "\n";
        tools::writeWhisperFixture(folder, size);
    }
    return folder;
}

} // namespace sorabeni::bench
