/*
 * Loads a voice from a tensor file and the JSON of the same stem beside it. load() opens the
 * tensor file and has readPromptTensors() check and copy out the three tensors before it looks for
 * the sidecar, so a bad tensor is reported ahead of a missing transcript. The resulting vectors
 * are moved, not copied, into the returned value.
 */
#include "audio/tts/cosyvoice3/CosyVoice3PromptAssets.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace detail {

// Each shape is checked before its data is used, because the resizes below take their lengths from
// it. The finite check comes last, on the trimmed vectors, so stray values beyond the shape cannot
// fail a voice.
PromptTensors readPromptTensors(const SafetensorsFile& file) {
    using DType = SafetensorsFile::DType;
    PromptTensors t;
    const auto& ids = file.info("llm_prompt_speech_ids");
    if (ids.shape.size() != 2 || ids.shape[0] != 1)
        throw CosyVoice3Error::invalidFixture("llm_prompt_speech_ids expects [1, N], got " +
                                              SafetensorsFile::shapeText(ids.shape));
    t.speechIds = file.asInt32("llm_prompt_speech_ids");
    // The reader guarantees at least the shape's bytes; more are not taken as ids.
    t.speechIds.resize(static_cast<std::size_t>(std::min<int64_t>(std::ssize(t.speechIds), ids.shape[1])));

    const auto& mel = file.info("prompt_mel");
    if (mel.dtype != DType::f32 || mel.shape.size() != 3 || mel.shape[0] != 1 || mel.shape[2] != 80)
        throw CosyVoice3Error::invalidFixture("prompt_mel expects [1, frames, 80] fp32, got " +
                                              SafetensorsFile::shapeText(mel.shape));
    t.mel = file.asFloat32("prompt_mel");
    t.melFrames = mel.shape[1];
    // Keeps mel.size() equal to melFrames * 80: a shape of [1, 250, 80] leaves 20000 values.
    t.mel.resize(static_cast<std::size_t>(t.melFrames * 80));

    const auto& spk = file.info("spk_embedding");
    // The whole shape is compared, so a flat [192] is refused as well.
    if (spk.dtype != DType::f32 || spk.shape != std::vector<int64_t>{1, 192})
        throw CosyVoice3Error::invalidFixture("spk_embedding expects [1, 192] fp32, got " +
                                              SafetensorsFile::shapeText(spk.shape));
    t.spkEmbedding = file.asFloat32("spk_embedding");
    t.spkEmbedding.resize(192);
    // A voice of NaNs would speak NaN samples throughout.
    for (const auto& [name, values] :
         {std::pair{"prompt_mel", &t.mel}, std::pair{"spk_embedding", &t.spkEmbedding}})
        if (const auto bad = findNonFinite(*values, "value"))
            throw CosyVoice3Error::invalidFixture(std::string(name) + " is not finite: " + *bad);
    return t;
}

} // namespace detail

CosyVoice3PromptAssets CosyVoice3PromptAssets::load(const std::filesystem::path& url) {
    const SafetensorsFile file(url);
    auto tensors = detail::readPromptTensors(file);

    auto sidecar = url;
    // Only the last extension is replaced: "a.b.safetensors" leads to "a.b.json".
    sidecar.replace_extension("json");
    if (!std::filesystem::exists(sidecar))
        throw CosyVoice3Error::invalidFixture("prompt sidecar JSON not found next to " +
                                              url.filename().string() + " \u2014 expected " +
                                              sidecar.filename().string());
    std::string promptText;
    // A missing or non-string "prompt_text" ends in the same invalidFixture error as malformed
    // JSON, with the cause appended.
    try {
        const std::string text = platform::system::readFile(sidecar);
        // Tested on the raw text, before parse() builds a tree from it.
        if (jsonNestsTooDeep(text)) throw std::runtime_error(jsonNestingReason());
        const auto json = nlohmann::json::parse(text);
        promptText = json.at("prompt_text").get<std::string>();
    } catch (const std::exception& error) {
        throw CosyVoice3Error::invalidFixture("failed to decode " + sidecar.filename().string() + ": " +
                                              error.what());
    }
    // The order must follow the field declarations: promptMel and spkEmbedding have the same type,
    // so swapping them would still compile.
    return {std::move(promptText), std::move(tensors.speechIds), std::move(tensors.mel), tensors.melFrames,
            std::move(tensors.spkEmbedding)};
}

} // namespace corvandeli
