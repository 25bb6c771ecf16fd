#pragma once

// What one Kokoro request hands the synthesis loop, and the services bound for it: the model
// cache, the lexicon asset manager and the optional custom lexicon travel down the call chain
// as one context value; the chunk work started for the request gets a copy.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/g2p/TtsPhoneticOverride.hpp"
#include "audio/tts/kokoro/KokoroModelCache.hpp"
#include "audio/tts/kokoro/KokoroSynthesisRecords.hpp"
#include "audio/tts/kokoro/LexiconAssetManager.hpp"
#include "audio/tts/kokoro/TtsCustomLexicon.hpp"

namespace corvandeli {

struct KokoroSynthesisRequest {
    std::string text; // preprocessed and cleaned
    std::string voice;
    std::optional<ModelNames::TTS::Variant> variantPreference; // nothing: per chunk
    std::vector<TtsPhoneticOverride> phoneticOverrides;
    bool applyPostProcessing = false;
    float speed = 1.0F;
};

// Unset members are the "no context bound" errors of the steps that need them.
struct KokoroSynthesisContext {
    KokoroModelCache* modelCache = nullptr;
    LexiconAssetManager* lexiconAssets = nullptr;
    const TtsCustomLexicon* customLexicon = nullptr; // nullptr: none
};

using KokoroSynthesisLoop = std::function<KokoroSynthesizer::SynthesisResult(const KokoroSynthesisRequest&,
                                                                             const KokoroSynthesisContext&)>;

} // namespace corvandeli
