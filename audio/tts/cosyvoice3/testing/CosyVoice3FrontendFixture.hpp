#pragma once

// Test support: a stored reference run of the CosyVoice3 synthesizer, as one safetensors file:
// the synthesis input a reference front end computed (the language model's input embeddings
// "lm_input_embeds", the prompt's tensors), and what the reference decoded ("decoded_tokens",
// "seed", "num_prompt_mel", "audio_length_samples"). The decoded tokens become the input's
// replay tokens, so a run can replay them.
//
//   const auto reference = CosyVoice3FrontendFixture::load(file);
//   const auto result = manager.synthesizePrepared(reference.input, {.replayDecodedTokens = true});

#include <cstdint>
#include <filesystem>

#include "audio/tts/cosyvoice3/CosyVoice3SynthesisTypes.hpp"

namespace corvandeli::testing {

struct CosyVoice3FrontendFixture {
    CosyVoice3SynthesisInput input;
    int32_t seed = 0;
    int64_t numPromptMel = 0;
    int64_t audioLengthSamples = 0;

    // Throws CosyVoice3Error (invalidFixture for content, prefillTooLong for t_pre outside
    // 1...256, invalidSafetensors from the reader) and platform::system::FileError.
    [[nodiscard]] static CosyVoice3FrontendFixture load(const std::filesystem::path& url);
};

} // namespace corvandeli::testing
