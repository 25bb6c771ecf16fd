#pragma once

// The on-device speech model to load. The raw values are the model folder names of the speech
// model repository.

#include "app/core/RawValue.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sorabeni {

enum class WhisperModel { small, medium, largeV3 };

// "openai_whisper-small", "openai_whisper-medium", "openai_whisper-large-v3". Also the model's id.
[[nodiscard]] std::string_view toRaw(WhisperModel model) noexcept;

template <>
[[nodiscard]] std::optional<WhisperModel> fromRaw<WhisperModel>(std::string_view raw);

template <>
inline constexpr std::array<WhisperModel, 3> allCases<WhisperModel> = {
    WhisperModel::small, WhisperModel::medium, WhisperModel::largeV3};

// The catalogue text of "model.small", "model.medium" or "model.largeV3" in the current locale.
[[nodiscard]] std::string displayName(WhisperModel model);

} // namespace sorabeni
