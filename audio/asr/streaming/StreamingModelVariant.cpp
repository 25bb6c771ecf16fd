/*
 * Answers questions about a streaming variant from one constant table and builds the matching
 * engine from those answers. The per-variant lookups index the table by the enum's numeric value,
 * and the lookup by text scans the same rows. Whichever of the two chunk-size columns is filled
 * decides the engine family, both in engineFamily and in createManager. The table is constant and
 * is the only state here.
 */
#include "audio/asr/streaming/StreamingModelVariant.hpp"

#include "audio/asr/streaming/StreamingEouAsrManager.hpp"
#include "audio/asr/streaming/StreamingNemotronAsrManager.hpp"

namespace corvandeli {

namespace {

using V = StreamingModelVariant;

// One variant's fixed data. Exactly one of eou and nemotron may hold a value; with neither, the
// variant would count as Nemotron.
struct Row {
    const char* rawValue;
    const char* displayName;
    std::optional<StreamingChunkSize> eou;
    std::optional<NemotronChunkSize> nemotron;
    Repo repo;
};

const Row& row(V variant) noexcept {
    // Rows must stand in the enum's declaration order, because position is the only link:
    // nemotron560ms has the value 3 and so takes the fourth row. A new variant needs a row here, a
    // larger array size and an entry in allStreamingModelVariants.
    static const std::array<Row, 5> rows{{
        {"parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", StreamingChunkSize::ms160, std::nullopt,
         Repo::parakeetEou160},
        {"parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", StreamingChunkSize::ms320, std::nullopt,
         Repo::parakeetEou320},
        {"parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)", StreamingChunkSize::ms1280, std::nullopt,
         Repo::parakeetEou1280},
        {"nemotron-560ms", "Nemotron 0.6B (560ms)", std::nullopt, NemotronChunkSize::ms560,
         Repo::nemotronStreaming560},
        {"nemotron-1120ms", "Nemotron 0.6B (1120ms)", std::nullopt, NemotronChunkSize::ms1120,
         Repo::nemotronStreaming1120},
    }};
    return rows[static_cast<std::size_t>(variant)];
}

} // namespace

std::string rawValue(StreamingModelVariant variant) {
    return row(variant).rawValue;
}

std::optional<StreamingModelVariant> streamingModelVariant(std::string_view rawValue) noexcept {
    // Compares whole texts with case, so a prefix such as "nemotron" matches no variant.
    for (const auto variant : allStreamingModelVariants)
        if (rawValue == row(variant).rawValue) return variant;
    return std::nullopt;
}

std::string displayName(StreamingModelVariant variant) {
    return row(variant).displayName;
}

StreamingEngineFamily engineFamily(StreamingModelVariant variant) noexcept {
    return row(variant).eou ? StreamingEngineFamily::parakeetEou : StreamingEngineFamily::nemotron;
}

std::optional<StreamingChunkSize> eouChunkSize(StreamingModelVariant variant) noexcept {
    return row(variant).eou;
}

std::optional<NemotronChunkSize> nemotronChunkSize(StreamingModelVariant variant) noexcept {
    return row(variant).nemotron;
}

Repo repo(StreamingModelVariant variant) noexcept {
    return row(variant).repo;
}

std::string rawValue(StreamingEngineFamily family) {
    return family == StreamingEngineFamily::parakeetEou ? "parakeet-eou" : "nemotron";
}

std::optional<StreamingEngineFamily> streamingEngineFamily(std::string_view rawValue) noexcept {
    if (rawValue == "parakeet-eou") return StreamingEngineFamily::parakeetEou;
    if (rawValue == "nemotron") return StreamingEngineFamily::nemotron;
    return std::nullopt;
}

std::shared_ptr<StreamingAsrManager>
createManager(StreamingModelVariant variant,
              const std::optional<platform::ml::MLModelConfiguration>& configuration) {
    const auto settings = configuration.value_or(platform::ml::MLModelConfiguration{});
    // parakeetEou320ms yields ms320 and takes this branch; nemotron560ms yields nothing here and
    // falls through, with ms560 as the requested size.
    if (const auto size = eouChunkSize(variant))
        return std::make_shared<StreamingEouAsrManager>(settings, *size, 1280, false);
    return std::make_shared<StreamingNemotronAsrManager>(settings, nemotronChunkSize(variant));
}

} // namespace corvandeli
