/*
 * Turns queued texts into audio frames on behalf of a session. The factory loads the models, sets
 * up codec state and noise generator, prefills the voice and only then constructs the session with
 * its frame stream. From there the stream's producer runs the loop that takes texts from a
 * channel, cuts them into chunks and yields decoded frames, while the public methods merely push
 * to or close that channel or cancel the stream.
 */
#include "audio/tts/pockettts/PocketTtsSession.hpp"

#include <utility>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/pockettts/PocketTtsConstants.hpp"
#include "audio/tts/pockettts/PocketTtsGeneration.hpp"
#include "audio/tts/pockettts/PocketTtsMimiState.hpp"
#include "audio/tts/pockettts/PocketTtsSynthesizer.hpp"
#include "audio/tts/pockettts/PocketTtsTextPreparation.hpp"
#include "platform/text/CharacterSet.hpp"

namespace corvandeli {

namespace {

namespace C = PocketTtsConstants;
namespace S = PocketTtsSynthesizer;

const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSession");
    return instance;
}

const AppLogger& synthesizerLogger() {
    static const AppLogger instance("PocketTtsSynthesizer");
    return instance;
}

} // namespace

// Owned jointly by the session and the stream's producer. Once the session is constructed, the
// text channel is the only member that the session's methods touch; the models, the codec state
// and the generator are used by the running loop alone, which is why they carry no lock.
struct PocketTtsSession::Generation {
    S::SynthesisModels models;
    S::FrameLoopModels loop;
    S::KVCacheState voiceKVSnapshot; // never changed after the voice prefill
    float temperature = C::temperature;
    // Handed to every decode of the session and never reset between chunks, so frames have to be
    // decoded in the order they are spoken.
    S::MimiState mimiState;
    // The seed 0 is a placeholder that make replaces before the loop starts.
    SeededRNG rng{0};
    platform::system::Channel<std::string> texts;

    void run(const PocketTtsFrameStream::Yield& yield, std::stop_token stop) {
        for (int64_t utterance = 0;;) {
            auto text = texts.pop(stop);
            // An empty result means the channel is closed and drained, which is the normal end
            // after finish(). A text that arrives together with a stop request is not spoken.
            if (!text || stop.stop_requested()) return;
            const std::string trimmed(platform::text::trimmingCharacters(
                *text, platform::text::CharacterSet::whitespacesAndNewlines()));
            // Skips the increment below as well, so blank texts use up no index: "Hi.", a blank
            // and "Yes." become utterances 0 and 1.
            if (trimmed.empty()) continue;
            const auto chunks = S::chunkText(trimmed, models.constants->tokenizer, C::maxTokensPerChunk);
            const auto count = static_cast<int64_t>(chunks.size());
            sessionLogger().info("Session enqueued '" + trimmed + "', " + std::to_string(count) +
                                 " chunk(s)");
            for (int64_t i = 0; i < count; ++i) {
                if (stop.stop_requested()) return;
                if (generateChunk(chunks[static_cast<std::size_t>(i)], i, count, utterance, yield, stop))
                    return;
            }
            ++utterance;
        }
    }

    // True when the chunk was cancelled.
    bool generateChunk(const std::string& chunk, int64_t index, int64_t count, int64_t utterance,
                       const PocketTtsFrameStream::Yield& yield, std::stop_token stop) {
        // Tokens come from the prepared text, whereas the frame limit further down is computed
        // from the chunk as it was cut.
        const auto [prepared, eosMargin] = S::prepareText(chunk);
        sessionLogger().info("Session chunk " + std::to_string(index) + ": '" + prepared + "'");
        const auto ids = models.constants->tokenizer.encode(prepared);
        const auto rows = S::embedTokens(ids, models.constants->textEmbedTable);
        // Conditioning on the text extends the cache, so it works on a clone; writing to the
        // snapshot would let this chunk's text leak into the next one.
        auto state = voiceKVSnapshot.clone();
        S::condStepRows(rows, state, *models.condModel, models.condLayerKeys, stop);
        const auto result = S::runFrameLoop(
            state, S::maxFrames(chunk), eosMargin, loop, rng, temperature,
            [&](std::vector<float> latent, int64_t step) {
                // Decoding happens inside the loop's callback, so each frame is handed out as soon
                // as its latent exists instead of after the whole chunk.
                auto samples = S::mimiDecode(latent, mimiState, *models.mimiModel, models.mimiKeys, stop);
                yield(PocketTtsAudioFrame{std::move(samples), step, index, count, utterance});
            },
            [&](int64_t step) {
                sessionLogger().info("Session chunk " + std::to_string(index) + " EOS at step " +
                                     std::to_string(step));
            },
            stop);
        return result.cancelled;
    }
};

std::unique_ptr<PocketTtsSession> PocketTtsSession::make(const std::shared_ptr<PocketTtsModelStore>& store,
                                                         const PocketTtsVoiceData& voice,
                                                         std::optional<std::uint64_t> seed, float temperature,
                                                         std::stop_token stop) {
    // Comes first so that a bad temperature is refused before models are borrowed or the voice is
    // prefilled.
    S::checkRequest(std::nullopt, temperature);
    auto generation = std::make_shared<Generation>();
    generation->models = S::borrowModels(store.get());
    auto& models = generation->models;
    generation->mimiState = S::loadMimiInitialState(models.languageFolder, models.mimiKeys.stateShapes);
    // Built from the borrowed models, so it must follow borrowModels.
    generation->loop = S::FrameLoopModels{models.stepModel, models.flowModel, models.flowlmLayerKeys,
                                          S::makeBosEmbeddingArray(models.constants->bosEmbedding)};
    generation->rng = SeededRNG(S::seedOrRandom(seed));
    generation->temperature = temperature;
    // Only the voice is prefilled here; each chunk adds its text to a copy.
    generation->voiceKVSnapshot =
        S::prefillKVCache(voice, {}, *models.condModel, models.condLayerKeys, std::move(stop));
    synthesizerLogger().info("Session voice prefill at position " +
                             std::to_string(S::cachePosition(generation->voiceKVSnapshot)));
    // The constructor is private, so make_unique cannot call it. It also creates the stream that
    // runs the generation, so every field has to be filled in by now.
    return std::unique_ptr<PocketTtsSession>(new PocketTtsSession(std::move(generation)));
}

// The producer captures its own shared pointer rather than the session, so the generation stays
// alive as long as the stream's closure does.
PocketTtsSession::PocketTtsSession(std::shared_ptr<Generation> generation)
    : generation_(std::move(generation)),
      frames_(std::make_unique<PocketTtsFrameStream>(
          [generation = generation_](const PocketTtsFrameStream::Yield& yield, std::stop_token stop) {
              generation->run(yield, std::move(stop));
          })) {}

PocketTtsSession::~PocketTtsSession() {
    cancel();
}

void PocketTtsSession::enqueue(std::string text) {
    (void)generation_->texts.push(std::move(text));
}

void PocketTtsSession::finish() {
    generation_->texts.close();
}

// Closing the channel first makes later texts drop out; cancelling the stream then stops the loop.
// The destructor calls this again after an explicit cancel, so it has to tolerate repetition.
void PocketTtsSession::cancel() {
    generation_->texts.close();
    frames_->cancel();
}

} // namespace corvandeli
