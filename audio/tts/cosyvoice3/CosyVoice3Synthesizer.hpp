#pragma once

// Runs the four CosyVoice3 models on one prepared input: the prefill reads all input embeddings
// and gives the first speech token's logits and the key/value caches; the decode model then takes
// one token at a time until a stop token or the budget (at most 250 tokens, prompt included);
// the Flow model turns prompt and new tokens into mel frames and HiFT the new frames into 24 kHz
// samples.
//
// The decode loop allocates its arrays once per run and asks the model to write its caches and
// logits straight into them (output backings). The key and value caches each rotate through
// three buffers, the prefill's and two spares: step s reads buffer s mod 3 and writes buffer
// (s + 1) mod 3, so no step writes the array it reads and nothing is copied. A model that refuses
// output backings is asked without them from then on, for this object's life, and its outputs
// are copied into the same buffers.
//
// One run at a time: calls on one object are serialised. Blocks its caller; a stop request ends
// a run between decode steps with platform::system::CancellationError.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Models.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3SynthesisTypes.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class CosyVoice3Synthesizer {
public:
    CosyVoice3Synthesizer(CosyVoice3Models models,
                          std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings);

    // Throws CosyVoice3Error (sequenceTooLong, prefillTooLong, predictionFailed, invalidShape),
    // the runtime's errors (platform::ml::MLModelError) and CancellationError.
    [[nodiscard]] CosyVoice3SynthesisResult synthesize(const CosyVoice3SynthesisInput& input,
                                                       const CosyVoice3ParityOptions& options,
                                                       std::stop_token stop = {});

private:
    struct PrefillOutputs {
        platform::ml::MLMultiArray speechLogits;
        platform::ml::MLMultiArray kvK;
        platform::ml::MLMultiArray kvV;
    };
    struct DecodeBuffers;

    [[nodiscard]] PrefillOutputs prefill(const CosyVoice3SynthesisInput& input) const;
    // Runs one decode step into the target buffers and the logits vector.
    void decodeStep(DecodeBuffers& buffers, int64_t step, std::stop_token stop);
    [[nodiscard]] std::pair<platform::ml::MLMultiArray, int64_t>
    flow(const std::vector<int32_t>& promptSpeechIds, const std::vector<int32_t>& generatedTokens,
         const std::vector<float>& promptMel, int64_t promptMelFrames,
         const std::vector<float>& speakerEmbedding) const;
    [[nodiscard]] std::vector<float> runHiFT(const platform::ml::MLMultiArray& mel, int64_t newMelStart,
                                             int64_t numNewFrames) const;

    AppLogger logger_;
    CosyVoice3Models models_;
    std::shared_ptr<const CosyVoice3SpeechEmbeddings> embeddings_;
    std::mutex runMutex_; // one run at a time; guards the two flags
    bool useOutputBackings_ = true;
    bool loggedFastPath_ = false;
};

} // namespace corvandeli
