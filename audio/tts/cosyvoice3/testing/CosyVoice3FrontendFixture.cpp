/*
 * Loads a stored reference run from one safetensors file into a synthesis input and the figures to
 * compare a result with. The embeddings are checked for type, shape and length before their data
 * is read; the prompt tensors and the decoded tokens follow.
 */
#include "audio/tts/cosyvoice3/testing/CosyVoice3FrontendFixture.hpp"

#include <string>

#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3PromptAssets.hpp"
#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"

namespace corvandeli::testing {

CosyVoice3FrontendFixture CosyVoice3FrontendFixture::load(const std::filesystem::path& url) {
    const SafetensorsFile file(url);
    CosyVoice3FrontendFixture f;
    CosyVoice3SynthesisInput& input = f.input;
    const auto& embeds = file.info("lm_input_embeds");
    if (embeds.dtype != SafetensorsFile::DType::f32 || embeds.shape.size() != 3 || embeds.shape[0] != 1 ||
        embeds.shape[2] != CosyVoice3Constants::embedDim)
        throw CosyVoice3Error::invalidFixture("lm_input_embeds expects [1, t_pre, 896] fp32, got shape=" +
                                              SafetensorsFile::shapeText(embeds.shape) +
                                              " dtype=" + std::string(SafetensorsFile::toRaw(embeds.dtype)));
    input.tPre = embeds.shape[1];
    // Runs before the data is read, so the size computed below is positive and fits the prefill
    // window. An empty sequence is reported with the same error as one that is too long.
    if (input.tPre < 1 || input.tPre > CosyVoice3Constants::prefillLength)
        throw CosyVoice3Error::prefillTooLong(input.tPre);
    input.lmInputEmbeds = file.asFloat32("lm_input_embeds");
    // Holds the buffer to exactly t_pre rows: 12 positions make 12 x 896 = 10,752 floats.
    input.lmInputEmbeds.resize(static_cast<std::size_t>(input.tPre * CosyVoice3Constants::embedDim));

    auto prompt = detail::readPromptTensors(file);
    input.promptSpeechIds = std::move(prompt.speechIds);
    input.promptMel = std::move(prompt.mel);
    input.promptMelFrames = prompt.melFrames;
    input.spkEmbedding = std::move(prompt.spkEmbedding);
    input.replayTokens = file.asInt32("decoded_tokens");

    const auto seed = file.asInt32("seed");
    // The seed is read as an array, so an empty tensor gives 0 and a longer one its first element.
    f.seed = seed.empty() ? 0 : seed.front();
    f.numPromptMel = file.scalarInt32("num_prompt_mel");
    f.audioLengthSamples = file.scalarInt32("audio_length_samples");
    return f;
}

} // namespace corvandeli::testing
