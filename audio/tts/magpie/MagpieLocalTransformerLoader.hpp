#pragma once

// Reads the local transformer's weights from the "local_transformer" folder of the constants
// folder: one .npy file per matrix, each shape checked.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "audio/tts/magpie/MagpieLocalTransformer.hpp"
#include "audio/tts/magpie/MagpieModelConfig.hpp"

namespace corvandeli::MagpieLocalTransformerLoader {

// Throws MagpieError (modelFileNotFound "local_transformer" or "local_transformer/<file>",
// invalidNpyFile, invalidConstants for a configuration the transformer cannot serve) or the file
// read's own error.
[[nodiscard]] MagpieLocalTransformerWeights load(const std::filesystem::path& constantsDirectory,
                                                 const MagpieModelConfig& config);

// The file's data when its shape is one of the two; invalidNpyFile "expected shape [..] or [..],
// got [..]" otherwise.
[[nodiscard]] std::vector<float> loadEitherShape(std::string_view fileName,
                                                 const std::filesystem::path& folder,
                                                 std::span<const int64_t> first,
                                                 std::span<const int64_t> second);

} // namespace corvandeli::MagpieLocalTransformerLoader
