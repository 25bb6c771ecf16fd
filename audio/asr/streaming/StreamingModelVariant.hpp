#pragma once

// The five cache-aware streaming recognizers a caller chooses from by a stable identifier: three
// chunk sizes of the end-of-utterance model and two of the Nemotron model.

#include "audio/asr/streaming/NemotronStreamingConfig.hpp"
#include "audio/asr/streaming/StreamingChunkSize.hpp"
#include "audio/foundation/hub/Repo.hpp"
#include "platform/ml/MLModelConfiguration.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvandeli {

enum class StreamingModelVariant {
    parakeetEou160ms,
    parakeetEou320ms,
    parakeetEou1280ms,
    nemotron560ms,
    nemotron1120ms
};

enum class StreamingEngineFamily { parakeetEou, nemotron };

inline constexpr std::array<StreamingModelVariant, 5> allStreamingModelVariants{
    StreamingModelVariant::parakeetEou160ms, StreamingModelVariant::parakeetEou320ms,
    StreamingModelVariant::parakeetEou1280ms, StreamingModelVariant::nemotron560ms,
    StreamingModelVariant::nemotron1120ms};

// "parakeet-eou-160ms" ... "nemotron-1120ms"; the inverse takes exact texts only.
[[nodiscard]] std::string rawValue(StreamingModelVariant variant);
[[nodiscard]] std::optional<StreamingModelVariant> streamingModelVariant(std::string_view rawValue) noexcept;
// "Parakeet EOU 120M (160ms)", "Nemotron 0.6B (560ms)": fixed per variant.
[[nodiscard]] std::string displayName(StreamingModelVariant variant);
[[nodiscard]] StreamingEngineFamily engineFamily(StreamingModelVariant variant) noexcept;
// Exactly one of the two is present.
[[nodiscard]] std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) noexcept;
[[nodiscard]] std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) noexcept;
[[nodiscard]] Repo repo(StreamingModelVariant variant) noexcept;

class StreamingAsrManager;

// A new, unloaded engine of the variant's family: the end-of-utterance engine with the
// variant's chunk size, a 1,280-ms debounce and feature debugging off, or the Nemotron engine
// with the variant's requested chunk size. Without a configuration, the runtime's defaults.
[[nodiscard]] std::shared_ptr<StreamingAsrManager>
createManager(StreamingModelVariant variant,
              const std::optional<platform::ml::MLModelConfiguration>& configuration = std::nullopt);

// "parakeet-eou", "nemotron".
[[nodiscard]] std::string rawValue(StreamingEngineFamily family);
[[nodiscard]] std::optional<StreamingEngineFamily> streamingEngineFamily(std::string_view rawValue) noexcept;

} // namespace corvandeli
