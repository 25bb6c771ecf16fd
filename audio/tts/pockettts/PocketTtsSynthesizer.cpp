/*
 * Turns a text and a voice into speech, as a stream of frames or as one WAV. Both forms share a
 * path: the request is checked, the text is cut into chunks, the models are borrowed, and a stream
 * is built around a closure that owns what it needs. The closure runs the chunks in order,
 * prefilling a new cache for each and decoding its frames one by one. The codec state and the
 * random generator are made once per text, so chunks cannot be reordered or run side by side. The
 * overloads that take a voice name resolve it through the store and delegate.
 */
#include "audio/tts/pockettts/PocketTtsSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/common/AudioPostProcessor.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/PocketTtsConstants.hpp"
#include "audio/tts/pockettts/PocketTtsGeneration.hpp"
#include "audio/tts/pockettts/PocketTtsMimiState.hpp"
#include "audio/tts/pockettts/PocketTtsTextPreparation.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/system/SecureRandom.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli::PocketTtsSynthesizer {

namespace {

using platform::system::fixed;

namespace C = PocketTtsConstants;

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

// The generation of one text: every chunk's prefill and frame loop, each frame decoded and yielded.
void runChunks(const SynthesisModels& models, const FrameLoopModels& loop, MimiState& mimiState,
               const PocketTtsVoiceData& voice, const std::vector<std::string>& chunks, float temperature,
               std::uint64_t seed, const PocketTtsFrameStream::Yield& yield, std::stop_token stop) {
    // The generator is seeded once for the whole text and handed to each chunk's loop, so later
    // chunks are not reseeded.
    SeededRNG rng(seed);
    const auto count = static_cast<int64_t>(chunks.size());
    // Counted over the whole text, not per chunk: a chunk without frames is accepted as long as
    // another one yields some.
    int64_t frames = 0;
    for (int64_t i = 0; i < count; ++i) {
        // A stop between chunks ends the run quietly; cancelling is not reported as an error.
        if (stop.stop_requested()) return;
        const std::string& chunk = chunks[static_cast<std::size_t>(i)];
        // The margin is the number of frames still wanted after the end of speech, which depends
        // on how short the chunk is.
        const auto [prepared, eosMargin] = prepareText(chunk);
        logger().info("Stream chunk " + std::to_string(i + 1) + "/" + std::to_string(count) + ": '" +
                      prepared + "'");
        const auto ids = models.constants->tokenizer.encode(prepared);
        const auto rows = embedTokens(ids, models.constants->textEmbedTable);
        // The cache starts again from the voice for each chunk, so the positions used by earlier
        // chunks do not reduce the room left for this one.
        auto state = prefillKVCache(voice, rows, *models.condModel, models.condLayerKeys, stop);
        const auto result = runFrameLoop(
            state, maxFrames(chunk), eosMargin, loop, rng, temperature,
            [&](std::vector<float> latent, int64_t step) {
                // Decoding advances the codec state, so each latent must be decoded exactly once
                // and in step order. The state is not reset between chunks, which lets the sound
                // run on across the cut.
                auto samples = mimiDecode(latent, mimiState, *models.mimiModel, models.mimiKeys, stop);
                // The step restarts at 0 with each chunk, so a frame's place in the text is known
                // only from step and chunk index together.
                yield(AudioFrame{std::move(samples), step, i, count, std::nullopt});
                ++frames;
            },
            [&](int64_t step) {
                logger().info("Stream chunk " + std::to_string(i + 1) + " EOS at step " +
                              std::to_string(step));
            },
            stop);
        if (result.cancelled) return;
    }
    // A text the models end at once (or that fills the cache before any frame) must not pass as
    // an empty success.
    if (frames == 0 && !stop.stop_requested())
        throw PocketTTSError::processingFailed("Synthesis produced no samples");
}

} // namespace

SynthesisModels borrowModels(const PocketTtsModelStore* store) {
    if (store == nullptr)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    SynthesisModels models;
    // The order of these reads decides which missing piece is reported first; an unloaded store
    // must name the constants.
    models.constants = store->constants();
    models.condModel = store->condStep();
    models.stepModel = store->flowlmStep();
    models.flowModel = store->flowDecoder();
    models.mimiModel = store->mimiDecoder();
    models.condLayerKeys = store->condStepLayerKeys();
    models.flowlmLayerKeys = store->flowlmStepLayerKeys();
    models.mimiKeys = store->mimiDecoderKeys();
    // The initial codec state is later read from this folder, so the path is kept along with the
    // models.
    models.languageFolder = store->repositoryDirectory();
    return models;
}

void checkRequest(std::optional<std::string_view> text, float temperature) {
    // Infinity passes the first test and is caught by the second, while NaN fails both. Zero is
    // allowed.
    if (!(temperature >= 0.0F && std::isfinite(temperature)))
        throw PocketTTSError::processingFailed("temperature must be a finite number of at least 0, got " +
                                               platform::system::swiftDescription(temperature));
    // Without a text only the temperature is checked. An empty string still counts as a given text
    // and is refused below.
    if (!text) return;
    static const auto blanks = platform::text::CharacterSet::whitespacesAndNewlines();
    if (platform::text::trimmingCharacters(*text, blanks).empty())
        throw PocketTTSError::processingFailed("Input text is empty");
    // One letter or digit anywhere is enough: "5!" passes, while "... !!! <><>" is refused.
    const auto characters = platform::text::characters(*text);
    const bool speakable = std::any_of(characters.begin(), characters.end(), [](const std::string& c) {
        return platform::text::isLetterCharacter(c) || platform::text::isNumericCharacter(c);
    });
    if (!speakable) throw PocketTTSError::processingFailed("Input text has nothing to speak");
}

std::uint64_t seedOrRandom(std::optional<std::uint64_t> seed) {
    // The test is for presence, not value, so a given seed of 0 is used as it stands.
    if (seed) return *seed;
    std::uint64_t value = 0;
    // The random bytes are written straight over all eight bytes of the value.
    platform::system::fillSecureRandom(std::as_writable_bytes(std::span(&value, 1)));
    return value;
}

std::unique_ptr<PocketTtsFrameStream> synthesizeStreaming(const std::shared_ptr<PocketTtsModelStore>& store,
                                                          std::string_view text,
                                                          const PocketTtsVoiceData& voice, float temperature,
                                                          std::optional<std::uint64_t> seed) {
    // The store is dereferenced for its constants before borrowModels runs, so the null test there
    // would come too late.
    if (!store)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    checkRequest(text, temperature);
    logger().info("PocketTTS streaming synthesis with custom voice: '" + std::string(text) + "'");
    const auto constants = store->constants();
    auto chunks = chunkText(text, constants->tokenizer, C::maxTokensPerChunk);
    SynthesisModels models = borrowModels(store.get());
    // The voice is checked after the models are borrowed, so an unloaded store is reported ahead
    // of an unusable voice.
    checkVoice(voice);
    // The initial codec state and the BOS row are made before the stream exists, so their failures
    // reach the caller directly.
    auto mimiState = loadMimiInitialState(models.languageFolder, models.mimiKeys.stateShapes);
    FrameLoopModels loop{models.stepModel, models.flowModel, models.flowlmLayerKeys,
                         makeBosEmbeddingArray(models.constants->bosEmbedding)};
    // The seed is settled here and captured by value, so the closure holds one fixed number for
    // its whole run.
    const std::uint64_t chosen = seedOrRandom(seed);
    // The closure outlives this call, so it captures by value or by move; a reference to the
    // caller's voice or text could dangle. It is mutable because decoding changes the codec state
    // it holds.
    return std::make_unique<PocketTtsFrameStream>(
        [models = std::move(models), loop = std::move(loop), mimiState = std::move(mimiState), voice,
         chunks = std::move(chunks), temperature,
         chosen](const PocketTtsFrameStream::Yield& yield, std::stop_token stop) mutable {
            runChunks(models, loop, mimiState, voice, chunks, temperature, chosen, yield, std::move(stop));
        });
}

std::unique_ptr<PocketTtsFrameStream> synthesizeStreaming(const std::shared_ptr<PocketTtsModelStore>& store,
                                                          std::string_view text, const std::string& voiceName,
                                                          float temperature,
                                                          std::optional<std::uint64_t> seed) {
    if (!store)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    checkRequest(text, temperature); // before the voice is looked up or fetched
    // The overload called below copies the voice into its stream, so this local may end when the
    // function returns.
    const auto voice = store->voiceData(voiceName);
    return synthesizeStreaming(store, text, *voice, temperature, seed);
}

SynthesisResult synthesize(const std::shared_ptr<PocketTtsModelStore>& store, std::string_view text,
                           const PocketTtsVoiceData& voice, float temperature,
                           std::optional<std::uint64_t> seed, bool applyPostProcessing) {
    logger().info("PocketTTS synthesizing with custom voice: '" + std::string(text) + "'");
    const auto start = std::chrono::steady_clock::now();
    // No null test is needed before this call, since it makes that test itself and nothing above
    // touches the store.
    auto stream = synthesizeStreaming(store, text, voice, temperature, seed);
    SynthesisResult result;
    // Frames are appended in arrival order with no pause added between chunks. An error that ends
    // the stream leaves through next(), so a partial result is not returned.
    while (auto frame = stream->next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger().info("Generated " + std::to_string(result.frameCount) + " frames in " +
                  fixed(elapsed.count(), 2) + "s");
    // This changes the samples in place before the WAV is built, so both outputs carry the
    // filtering. Their number stays the same.
    if (applyPostProcessing)
        AudioPostProcessor::process(result.samples, static_cast<float>(C::sampleRate), -3.0F, false);
    result.audio = AudioWAV::data(result.samples, static_cast<double>(C::sampleRate));
    // Each frame holds 1920 samples, or 0.08 s at 24 kHz, so 50 frames are logged as 4.00s.
    logger().info("Audio duration: " +
                  fixed(static_cast<double>(result.samples.size()) / static_cast<double>(C::sampleRate), 2) +
                  "s");
    return result;
}

SynthesisResult synthesize(const std::shared_ptr<PocketTtsModelStore>& store, std::string_view text,
                           const std::string& voiceName, float temperature, std::optional<std::uint64_t> seed,
                           bool applyPostProcessing) {
    // The store is used for the voice lookup before the other overload could test it, hence the
    // check here.
    if (!store)
        throw PocketTTSError::processingFailed("PocketTtsSynthesizer requires a model store context.");
    checkRequest(text, temperature);
    // The lookup happens before the other overload starts its clock, so time spent fetching a
    // voice is not part of the logged duration.
    const auto voice = store->voiceData(voiceName);
    return synthesize(store, text, *voice, temperature, seed, applyPostProcessing);
}

} // namespace corvandeli::PocketTtsSynthesizer
