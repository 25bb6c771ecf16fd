#pragma once

// The Magpie engine proper. generateFrames turns one tokenized chunk into codec codes: the text
// encoder once, the decoder's key-value cache filled with the speaker's context (one batched
// prediction when the prefill model is loaded, else one decoder step per context row), then one
// decoder step and one local-sampler draw per frame until a codebook emits the end code or the
// step limit or the cache's capacity is reached. With guidance (cfgScale not 1) an unconditional
// pass runs beside it with its own cache. synthesize and stream chunk the text, generate each
// chunk's frames and decode them with the codec in background jobs while the next chunk is
// generated. Frame generation runs one call at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/magpie/MagpieAudioStream.hpp"
#include "audio/tts/magpie/MagpieChunker.hpp"
#include "audio/tts/magpie/MagpieKvCache.hpp"
#include "audio/tts/magpie/MagpieLocalSampler.hpp"
#include "audio/tts/magpie/MagpieModelStore.hpp"
#include "audio/tts/magpie/MagpieTokenizer.hpp"
#include "audio/tts/magpie/MagpieTypes.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

struct MagpieChunkFrames {
    // numCodebooks rows of numFrames codes each; row c holds codebook c's code per frame.
    std::vector<std::vector<int32_t>> codebookRows;
    int64_t numFrames = 0;
    bool finishedOnEos = false;
    double textEncoderSeconds = 0;
    double prefillSeconds = 0;
    double arLoopSeconds = 0;
    double decoderStepSeconds = 0;
    double samplerSeconds = 0;
};

class MagpieSynthesizer {
public:
    MagpieSynthesizer(std::shared_ptr<MagpieModelStore> store, std::shared_ptr<MagpieTokenizer> tokenizer);

    // "." in English with the speaker john, 16 top-1 steps and seed 0, then one codec decode.
    void warmup();
    // What every entry checks before any work: a language outside the eight (MagpieError
    // unsupportedLanguage with its number), a temperature or guidance scale that is not finite or a
    // negative step limit (inferenceFailed "synthesize"). A negative temperature (the most likely
    // code) and a topK below 1 (no cut) are taken as the sampler reads them.
    static void checkRequest(std::optional<MagpieLanguage> language, const MagpieSynthesisOptions& options);
    // Chunks the text; several chunks are joined with their pauses and peak-normalised together.
    [[nodiscard]] MagpieSynthesisResult synthesize(std::string_view text, MagpieSpeaker speaker,
                                                   MagpieLanguage language,
                                                   const MagpieSynthesisOptions& options,
                                                   std::stop_token stop = {});
    [[nodiscard]] MagpieSynthesisResult synthesizeTokenized(const MagpieTokenizedText& text,
                                                            MagpieSpeaker speaker,
                                                            const MagpieSynthesisOptions& options,
                                                            std::stop_token stop = {});
    [[nodiscard]] MagpieSynthesisResult synthesizePhonemes(const MagpiePhonemeTokens& tokens,
                                                           MagpieSpeaker speaker,
                                                           const MagpieSynthesisOptions& options);
    // Chunk after chunk as each is decoded; the first chunk is kept short. checkRequest's errors are
    // thrown before the stream exists; later failures arrive as the stream's error. The synthesizer
    // must outlive the stream.
    [[nodiscard]] MagpieAudioStream stream(std::string text, MagpieSpeaker speaker, MagpieLanguage language,
                                           const MagpieSynthesisOptions& options);
    // The body behind stream().
    void runStream(std::string_view text, MagpieSpeaker speaker, MagpieLanguage language,
                   const MagpieSynthesisOptions& options, const MagpieAudioStream::Yield& yield,
                   std::stop_token stop);

    // Throws MagpieError (notInitialized, invalidSpeakerIndex, inferenceFailed, invalidConstants),
    // prediction errors, and platform::system::CancellationError once `stop` is requested.
    [[nodiscard]] MagpieChunkFrames generateFrames(const MagpieTokenizedText& text, MagpieSpeaker speaker,
                                                   const MagpieSynthesisOptions& options,
                                                   std::stop_token stop = {});

    // One decoder-step prediction: the cache's back buffers and `hidden` as output backings while
    // the model takes them, else fresh outputs. Returns dModel floats of the hidden state.
    [[nodiscard]] std::vector<float> decoderStep(const platform::ml::MLMultiArray& audioEmbedding,
                                                 const platform::ml::MLMultiArray& encoderOutput,
                                                 const platform::ml::MLMultiArray& encoderMask,
                                                 MagpieKvCache& cache,
                                                 const platform::ml::MLMultiArray& hidden, int64_t dModel,
                                                 const platform::ml::MLModel& model,
                                                 std::stop_token stop = {}) const;

    // The mean of the codes' rows, one table per codebook.
    static void fillAudioEmbedding(std::span<float> destination, int64_t dModel,
                                   std::span<const int32_t> codes,
                                   const std::vector<std::vector<float>>& audioEmbeddings);
    // A zero half-precision [1, 1, dModel] array, or nothing when it cannot be made.
    [[nodiscard]] static std::optional<platform::ml::MLMultiArray> makeHiddenBuffer(int64_t dModel);
    // Linear 5 ms ramps in and out (at most half the samples each).
    static void applyEdgeFade(std::vector<float>& samples, int64_t sampleRate);
    // Scales so the loudest sample is 0.9; silence stays as it is.
    static void peakNormalize(std::vector<float>& samples);
    // pauseMs x 22050 / 1000 zero samples.
    [[nodiscard]] static int64_t pauseSamples(int64_t pauseMs) noexcept;

    [[nodiscard]] const std::shared_ptr<MagpieTokenizer>& tokenizer() const noexcept { return tokenizer_; }

private:
    struct DecodePass;
    struct FrameLoop;

    // The steps of generateFrames. prefill fills the caches with the speaker's context (the
    // unconditional pass's with silence) and says whether the batched prefill model did it.
    [[nodiscard]] bool prefill(DecodePass& conditional, DecodePass* unconditional,
                               std::span<const float> speakerEmbedding, int64_t contextRows, int64_t dModel,
                               const std::shared_ptr<const platform::ml::MLModel>& decoder) const;
    [[nodiscard]] FrameLoop runFrameLoop(DecodePass& conditional, DecodePass* unconditional,
                                         const MagpieConstantsBundle& constants,
                                         const MagpieLocalSampler& localSampler,
                                         const MagpieSynthesisOptions& options,
                                         const platform::ml::MLModel& decoder, std::stop_token stop) const;
    void logFrameLoop(const FrameLoop& loop, double seconds) const;
    [[nodiscard]] std::vector<float> decodeFrames(const MagpieChunkFrames& frames) const;
    [[nodiscard]] std::shared_ptr<const MagpieLocalSampler>
    sampler(const std::shared_ptr<const MagpieConstantsBundle>& constants,
            const std::shared_ptr<const MagpieLocalTransformerWeights>& weights);

    AppLogger logger_;
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::mutex generationMutex_; // one frame generation at a time; guards the three below
    std::shared_ptr<const MagpieLocalSampler> sampler_;
    std::shared_ptr<const MagpieConstantsBundle> samplerConstants_;
    std::shared_ptr<const MagpieLocalTransformerWeights> samplerWeights_;
};

} // namespace corvandeli
