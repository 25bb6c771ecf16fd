/*
 * Turns audio samples or a ready mel spectrogram into text. The public transcribe overloads check
 * their input, take the mutex and meet in transcribeLocked, which encodes the audio, builds a chat
 * prompt with one placeholder per audio vector, fills a matrix of embeddings, generates token ids
 * greedily and turns them back into text. The models must be loaded first. The number of
 * placeholders, the rows of the matrix and the cache positions all count the same prompt, so a
 * change to one has to be carried through the others.
 */
#include "audio/asr/encdec/Qwen3AsrManager.hpp"

#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/system/SystemLog.hpp"
#include "platform/text/Utf8.hpp"
#include "platform/tokenizers/ByteLevel.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace corvandeli {
namespace {

using platform::ml::MLDictionaryFeatureProvider;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;
using platform::system::fixed;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHidden = Qwen3AsrConfig::hiddenSize;
constexpr int64_t kHeadDim = Qwen3AsrConfig::headDim;

// The function-local static is built on first use, and C++ makes that initialization thread-safe,
// so callers need no setup.
const platform::system::SystemLog& log() {
    static const platform::system::SystemLog instance("Corvandeli", "Qwen3AsrManager");
    return instance;
}

// The first index of the largest value. The maximum is found in eight independent lanes, which
// the compiler turns into vector instructions; the index is then the first place that holds it.
int32_t firstIndexOfMaximum(const float* values, int64_t count) {
    // Returns before values[0] is read, which an empty array does not have.
    if (count <= 0) return 0;
    constexpr int64_t kLanes = 8;
    float lanes[kLanes];
    // Seeding with a real score, not zero, keeps the result right when all scores are negative.
    std::fill_n(lanes, kLanes, values[0]);
    int64_t i = 0;
    for (; i + kLanes <= count; i += kLanes)
        for (int64_t j = 0; j < kLanes; ++j) lanes[j] = values[i + j] > lanes[j] ? values[i + j] : lanes[j];
    float maximum = lanes[0];
    for (int64_t j = 1; j < kLanes; ++j) maximum = lanes[j] > maximum ? lanes[j] : maximum;
    // Takes the values left over from the blocks of eight: with 20 scores the lanes cover 0 to 15
    // and this loop 16 to 19.
    for (; i < count; ++i) maximum = values[i] > maximum ? values[i] : maximum;
    // Scanning from the front settles ties in favour of the lowest id: scores 1, 5, 5 give index
    // 1.
    for (int64_t k = 0; k < count; ++k)
        if (values[k] == maximum) return static_cast<int32_t>(k);
    return static_cast<int32_t>(std::max_element(values, values + count) - values); // NaN scores only
}

// Looks at no more than the first vocabSize values, so a longer logits array cannot yield an id
// beyond the vocabulary. The values are read in place when they are contiguous float32, which
// spares a copy for each generated token.
int32_t argmaxOfVocabulary(const MLMultiArray& logits) {
    const int64_t count = std::min<int64_t>(logits.count(), Qwen3AsrConfig::vocabSize);
    if (logits.dataType() == MLMultiArrayDataType::float32 && logits.isContiguous())
        return firstIndexOfMaximum(logits.data<float>(), count);
    // Other element types and strided layouts go through a converted copy, since the search walks
    // a plain float array.
    const auto values = logits.floatValues();
    return firstIndexOfMaximum(values.data(), count);
}

// An output that is absent and one that is not an array end in the same decoderFailed error, so
// callers can use the result unchecked.
MLMultiArray logitsOf(const MLDictionaryFeatureProvider& outputs) {
    const auto value = outputs.featureValue("logits");
    auto array = value ? value->multiArrayValue() : std::nullopt;
    if (!array)
        throw Qwen3AsrError(Qwen3AsrError::Kind::decoderFailed, "Missing logits from stateful decoder");
    return *array;
}

// The length of an incomplete UTF-8 sequence at the end of `bytes`: a lead byte followed by fewer
// continuation bytes than it announces. 0 when the text does not end so.
size_t incompleteTailLength(std::string_view bytes) {
    // Three bytes back are enough, because a UTF-8 character has at most four bytes and an
    // incomplete one therefore at most three.
    for (size_t back = 1; back <= std::min<size_t>(3, bytes.size()); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue; // continuation: look further back
        // The ranges leave out C0, C1 and F5 to FF, which never start a valid character. These and
        // ASCII get length 0 and so count as no incomplete tail.
        const size_t length = byte >= 0xF0 && byte <= 0xF4   ? 4
                              : byte >= 0xE0 && byte <= 0xEF ? 3
                              : byte >= 0xC2 && byte <= 0xDF ? 2
                                                             : 0;
        // For E5 A5 the lead byte is found at back 2 and announces 3 bytes, so 2 are reported. For
        // E4 BD A0 it is found at back 3 with length 3, so the character is complete and the
        // result is 0.
        return length > back ? back : 0;
    }
    // Reached for empty text, or when the bytes looked at are all continuations, as at the end of
    // a complete four-byte character.
    return 0;
}

} // namespace

Qwen3AsrManager::Qwen3AsrManager() = default;

void Qwen3AsrManager::loadModels(const std::filesystem::path& directory,
                                 platform::ml::MLComputeUnits computeUnits) {
    auto loaded = Qwen3AsrModels::load(directory, computeUnits);
    {
        // Waits for a running transcription to finish: transcribeLocked works through a reference
        // into models_, which this assignment would otherwise change under it.
        std::scoped_lock lock(mutex_);
        models_ = std::move(loaded);
    }
    log().info("Qwen3-ASR models (2-model pipeline) loaded successfully");
}

// Hands out a copy made under the lock, so a later load does not replace what the caller holds.
// The call blocks while a transcription is running.
std::optional<Qwen3AsrModels> Qwen3AsrManager::models() const {
    std::scoped_lock lock(mutex_);
    return models_;
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples,
                                        const std::optional<std::string>& language, int64_t maxNewTokens) {
    // NaN or infinite samples spread over every frame of the features: the decoder would answer noise.
    if (const auto bad = findNonFinite(audioSamples))
        throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed, "Audio is not finite: " + *bad);
    // The finiteness check above reads the argument alone and so runs before the lock: bad audio
    // is refused without waiting for another transcription.
    std::scoped_lock lock(mutex_);
    const auto mel = melExtractor_.compute(audioSamples);
    // Comes before the check for loaded models, so audio that is too short is reported as such
    // even on a manager without models.
    if (mel.empty())
        throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed,
                            "Audio too short to extract mel spectrogram");
    return transcribeLocked(mel, language, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(std::span<const float> audioSamples,
                                        const std::optional<Qwen3AsrConfig::Language>& language,
                                        int64_t maxNewTokens) {
    // The variable's type selects the string overload; passing the enum on would call this method
    // again. The name is resolved back to the same language in transcribeLocked, which relies on
    // languageFromString accepting what englishName returns.
    std::optional<std::string> name;
    if (language) name = std::string(Qwen3AsrConfig::englishName(*language));
    return transcribe(audioSamples, name, maxNewTokens);
}

std::string Qwen3AsrManager::transcribe(const std::vector<std::vector<float>>& melSpectrogram,
                                        const std::optional<std::string>& language, int64_t maxNewTokens) {
    // Each row is scanned on its own, so the position in the message counts within the row and
    // does not tell which row it was.
    for (const auto& row : melSpectrogram)
        if (const auto bad = findNonFinite(row, "value"))
            throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed,
                                "Mel spectrogram is not finite: " + *bad);
    std::scoped_lock lock(mutex_);
    return transcribeLocked(melSpectrogram, language, maxNewTokens);
}

// Lays out a system turn, a user turn holding the audio and the opening of the assistant turn. The
// fixed tokens number 3 + 6 + 6 = 15; instructions and placeholders come on top. Cantonese with 9
// instruction tokens and 13 audio vectors gives 15 + 9 + 13 = 37.
std::vector<int32_t> Qwen3AsrManager::buildPrompt(int64_t audioVectorCount,
                                                  const std::optional<Qwen3AsrConfig::Language>& language) {
    using namespace Qwen3AsrConfig;
    std::vector<int32_t> prompt{turnStartTokenId, systemTokenId, newlineTokenId};
    if (language) {
        const auto& instructions = languagePromptTokens();
        // A language without an entry leaves the system turn empty, just as automatic detection
        // does.
        if (const auto found = instructions.find(*language); found != instructions.end())
            prompt.insert(prompt.end(), found->second.begin(), found->second.end());
    }
    prompt.insert(prompt.end(), {turnEndTokenId, newlineTokenId, turnStartTokenId, userTokenId,
                                 newlineTokenId, audioStartTokenId});
    // One placeholder per audio vector, which transcribeLocked later replaces in order. A negative
    // count is raised to 0 first, because the cast to size_t would turn it into a huge number.
    prompt.insert(prompt.end(), static_cast<size_t>(std::max<int64_t>(audioVectorCount, 0)), audioPadTokenId);
    // The assistant turn is opened but not closed, so the next token the decoder predicts is the
    // start of its answer.
    prompt.insert(prompt.end(), {audioEndTokenId, turnEndTokenId, newlineTokenId, turnStartTokenId,
                                 assistantTokenId, newlineTokenId});
    return prompt;
}

// The caller must hold mutex_ for the whole call. The mutex is not recursive, so nothing in here
// may call the public methods that lock it again.
std::string Qwen3AsrManager::transcribeLocked(const std::vector<std::vector<float>>& melSpectrogram,
                                              const std::optional<std::string>& languageText,
                                              int64_t maxNewTokens) {
    if (!models_) throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed, "Models not loaded");
    // A reference is enough, as loadModels cannot replace the models while the mutex is held.
    const Qwen3AsrModels& models = *models_;
    const auto t0 = Clock::now();
    std::optional<Qwen3AsrConfig::Language> language;
    // An unknown language is no failure: it is logged and language stays empty, so the prompt
    // carries no instructions.
    if (languageText) {
        language = Qwen3AsrConfig::languageFromString(*languageText);
        if (!language) log().error("Unknown language '" + *languageText + "', using automatic detection");
    }
    const auto t1 = Clock::now();
    const auto audio = encodeAudio(models, melSpectrogram);
    const auto t2 = Clock::now();
    const auto prompt = buildPrompt(std::ssize(audio), language);
    const auto t3 = Clock::now();

    const auto promptLength = std::ssize(prompt);
    // One flat block with a row of kHidden values per prompt token, in the order in which generate
    // copies it into the decoder input.
    std::vector<float> embedded(static_cast<size_t>(promptLength * kHidden), 0.0f);
    size_t nextAudio = 0;
    for (int64_t i = 0; i < promptLength; ++i) {
        const std::span<float> row(embedded.data() + i * kHidden, static_cast<size_t>(kHidden));
        // The n-th placeholder takes the n-th audio vector. Without a language, 9 tokens precede
        // the audio, so audio[0] lands in row 9. The second condition keeps the index within the
        // audio vectors.
        if (prompt[static_cast<size_t>(i)] == Qwen3AsrConfig::audioPadTokenId && nextAudio < audio.size()) {
            const auto& vector = audio[nextAudio++];
            // Copies at most one row's width; a shorter vector leaves the rest of its row at the
            // zeros set above.
            std::copy_n(vector.begin(), std::min<int64_t>(kHidden, std::ssize(vector)), row.begin());
        } else {
            models.embeddingWeights->writeEmbedding(prompt[static_cast<size_t>(i)], row);
        }
    }
    const auto t4 = Clock::now();
    const auto t5 = Clock::now();
    const auto tokens = generate(models, embedded, promptLength, maxNewTokens);
    const auto t6 = Clock::now();
    auto text = detokenize(tokens, models.vocabulary);
    const auto t7 = Clock::now();
    log().debug("Timing: audio=" + fixed(secondsBetween(t1, t2), 2) +
                "s embed=" + fixed(secondsBetween(t3, t4), 2) + "s gen=" + fixed(secondsBetween(t5, t6), 2) +
                "s total=" + fixed(secondsBetween(t0, t7), 2) + "s prompt=" + std::to_string(promptLength) +
                " decoded=" + std::to_string(tokens.size()));
    return text;
}

// Cuts the spectrogram, stored as one row per mel bin, into chunks of fixed length and runs the
// encoder on each. The vectors of all chunks are joined in time order, and their number decides
// how many placeholders the prompt gets.
std::vector<std::vector<float>>
Qwen3AsrManager::encodeAudio(const Qwen3AsrModels& models, const std::vector<std::vector<float>>& mel) const {
    std::vector<std::vector<float>> vectors;
    // No frames give no vectors, and the first row can be read below without a further check.
    if (mel.empty() || mel.front().empty()) return vectors;
    constexpr int64_t bins = Qwen3AsrConfig::numMelBins;
    constexpr int64_t chunkFrames = Qwen3AsrConfig::melFramesPerChunk;
    // The first row sets the frame count for all; rows of another length are dealt with at the
    // copy.
    const auto frames = std::ssize(mel.front());
    const int64_t rows = std::min<int64_t>(bins, std::ssize(mel));
    for (int64_t start = 0; start < frames; start += chunkFrames) {
        // The number of real frames in this chunk: 250 frames make chunks of 100, 100 and 50.
        const int64_t n = std::min(chunkFrames, frames - start);
        // The shape stays the same for a short last chunk. Frames past n and missing rows are not
        // written below, so the padding counts on a new array starting out as zeros.
        const MLMultiArray input({1, bins, chunkFrames}, MLMultiArrayDataType::float32);
        float* destination = input.data<float>();
        for (int64_t m = 0; m < rows; ++m) {
            const auto& row = mel[static_cast<size_t>(m)];
            // Negative when this row ends before the chunk begins. A row of 120 frames gives 20 to
            // the chunk starting at 100 and, if the first row is longer, nothing to the one at
            // 200.
            const int64_t available = std::min(n, std::ssize(row) - start);
            if (available > 0)
                std::memcpy(destination + m * chunkFrames, row.data() + start, available * sizeof(float));
        }
        const auto outputs = models.audioEncoder->prediction(
            MLDictionaryFeatureProvider({{"mel_input", MLFeatureValue(input)}}));
        const auto value = outputs.featureValue("audio_features");
        const auto features = value ? value->multiArrayValue() : std::nullopt;
        if (!features) throw Qwen3AsrError(Qwen3AsrError::Kind::encoderFailed, "No audio_features output");
        // A partial chunk keeps one vector per 8 real frames, rounded up, so vectors that stand
        // for padding alone are dropped: 16 frames give 23 / 8 = 2 and 17 give 3.
        const int64_t k = n == chunkFrames ? Qwen3AsrConfig::tokensPerChunk : (n + 7) / 8;
        // Declared outside the branch because flat may point into it, and it must live until the
        // loop below has copied everything.
        std::vector<float> converted;
        std::span<const float> flat;
        if (features->dataType() == MLMultiArrayDataType::float32 && features->isContiguous()) {
            flat = {features->data<float>(), static_cast<size_t>(features->count())};
        } else {
            converted = features->floatValues();
            flat = converted;
        }
        for (int64_t t = 0; t < k; ++t) {
            std::vector<float> vector(static_cast<size_t>(Qwen3AsrConfig::encoderOutputSize), 0.0f);
            const int64_t from = t * Qwen3AsrConfig::encoderOutputSize;
            // An output with fewer values than k vectors need does not cause a read past its end:
            // the clamp turns a negative remainder into 0, and what is missing stays zero.
            const int64_t count =
                std::clamp<int64_t>(std::ssize(flat) - from, 0, Qwen3AsrConfig::encoderOutputSize);
            if (count > 0) std::copy_n(flat.begin() + from, count, vector.begin());
            vectors.push_back(std::move(vector));
        }
    }
    return vectors;
}

// Runs the whole prompt through the decoder once, then feeds back one token at a time. Both phases
// use the same state, which carries the cache from step to step, so the calls must stay in this
// order. The result holds no stop token and may be empty.
std::vector<int32_t> Qwen3AsrManager::generate(const Qwen3AsrModels& models,
                                               const std::vector<float>& embedded, int64_t promptLength,
                                               int64_t maxNewTokens) const {
    const auto& decoder = *models.decoderStateful;
    const auto state = decoder.makeState();
    if (promptLength < 1) throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed, "Empty prompt");
    if (maxNewTokens < 1)
        throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed,
                            "maxNewTokens must be at least 1, got " + std::to_string(maxNewTokens));
    // Prompt and generated tokens share the cache. With a capacity of 512, a prompt of 500 and
    // maxNewTokens 64 leave a limit of 12; a prompt of 512 leaves 0 and is refused.
    const int64_t limit = std::min(Qwen3AsrConfig::cacheCapacity - promptLength, maxNewTokens);
    if (limit < 1)
        throw Qwen3AsrError(Qwen3AsrError::Kind::generationFailed,
                            "Prompt length " + std::to_string(promptLength) + " exceeds cache capacity " +
                                std::to_string(Qwen3AsrConfig::cacheCapacity));

    const auto prefillStart = Clock::now();
    // Rotary values for positions 0 to promptLength - 1, one row of kHeadDim per prompt token.
    const auto [cosRows, sinRows] = rope_.cosSinRange(0, promptLength);
    const MLMultiArray hidden({1, promptLength, kHidden}, MLMultiArrayDataType::float32);
    // Copies all of embedded, so it must hold exactly promptLength rows of kHidden values;
    // transcribeLocked sizes it that way.
    std::copy(embedded.begin(), embedded.end(), hidden.data<float>());
    const MLMultiArray cosInput({1, promptLength, kHeadDim}, MLMultiArrayDataType::float32);
    const MLMultiArray sinInput({1, promptLength, kHeadDim}, MLMultiArrayDataType::float32);
    std::copy(cosRows.begin(), cosRows.end(), cosInput.data<float>());
    std::copy(sinRows.begin(), sinRows.end(), sinInput.data<float>());
    const MLMultiArray causal({1, 1, promptLength, promptLength}, MLMultiArrayDataType::float32);
    float* mask = causal.data<float>();
    // Bars position i from attending to any later j. For a prompt of 3, row 0 masks columns 1 and
    // 2, row 1 masks column 2 and row 2 masks none. The other entries are left as the new array
    // has them, which must be zero.
    for (int64_t i = 0; i < promptLength; ++i)
        for (int64_t j = i + 1; j < promptLength; ++j) mask[i * promptLength + j] = -1e9f;
    const auto prefill =
        decoder.prediction(MLDictionaryFeatureProvider({{"hidden_states", MLFeatureValue(hidden)},
                                                        {"position_cos", MLFeatureValue(cosInput)},
                                                        {"position_sin", MLFeatureValue(sinInput)},
                                                        {"attention_mask", MLFeatureValue(causal)}}),
                           *state);
    // The prompt pass already yields the first answer token, so this output must hold the scores
    // that follow the last prompt position.
    int32_t token = argmaxOfVocabulary(logitsOf(prefill));
    std::vector<int32_t> generated;
    const auto& stops = Qwen3AsrConfig::eosTokenIds();
    if (!stops.contains(token)) generated.push_back(token);
    log().debug("Prefill: " + fixed(secondsSince(prefillStart), 3) + "s for " + std::to_string(promptLength) +
                " tokens");
    // A stop token straight after the prompt means there is nothing to say, and no decode step is
    // run.
    if (generated.empty()) return generated;

    const auto decodeStart = Clock::now();
    // These three inputs have a fixed shape and are refilled on each step instead of being
    // allocated again.
    const MLMultiArray stepHidden({1, 1, kHidden}, MLMultiArrayDataType::float32);
    const MLMultiArray stepCos({1, 1, kHeadDim}, MLMultiArrayDataType::float32);
    const MLMultiArray stepSin({1, 1, kHeadDim}, MLMultiArrayDataType::float32);
    // The prompt fills positions 0 to promptLength - 1, so the first generated token takes
    // promptLength itself.
    int64_t position = promptLength;
    // One token of the limit is already used by the prompt pass, so a limit of 3 allows at most 2
    // steps and a limit of 1 none.
    for (int64_t remaining = limit - 1; remaining > 0; --remaining) {
        models.embeddingWeights->writeEmbedding(token, std::span<float>(stepHidden.data<float>(), kHidden));
        rope_.writeCosSin(position, std::span<float>(stepCos.data<float>(), kHeadDim),
                          std::span<float>(stepSin.data<float>(), kHeadDim));
        // Must come after the rotary values and before the mask: after a prompt of 37 the token is
        // fed at position 37, while the mask spans 38 entries, the cached ones and itself.
        ++position;
        // Allocated anew because it grows by one column per step. It is not written to: a single
        // newest position has no later ones to hide, so zeros are expected throughout.
        const MLMultiArray stepMask({1, 1, 1, position}, MLMultiArrayDataType::float32);
        const auto outputs =
            decoder.prediction(MLDictionaryFeatureProvider({{"hidden_states", MLFeatureValue(stepHidden)},
                                                            {"position_cos", MLFeatureValue(stepCos)},
                                                            {"position_sin", MLFeatureValue(stepSin)},
                                                            {"attention_mask", MLFeatureValue(stepMask)}}),
                               *state);
        token = argmaxOfVocabulary(logitsOf(outputs));
        // Leaves before the token is stored, so the stop token never reaches detokenize.
        if (stops.contains(token)) break;
        generated.push_back(token);
    }
    const double elapsed = secondsSince(decodeStart);
    const double perToken =
        generated.empty() ? 0.0 : elapsed / static_cast<double>(generated.size()) * 1000.0;
    log().debug("Decode: " + fixed(elapsed, 3) + "s for " + std::to_string(generated.size()) + " tokens (" +
                fixed(perToken, 1) + "ms/tok)");
    return generated;
}

std::string Qwen3AsrManager::detokenize(std::span<const int32_t> tokens,
                                        const std::map<int64_t, std::string>& vocabulary) {
    // Drops everything up to and including the first marker. Later markers stay and show up as
    // their vocabulary text; without a marker all tokens are used.
    const auto marker = std::find(tokens.begin(), tokens.end(), Qwen3AsrConfig::transcriptMarkerTokenId);
    if (marker != tokens.end()) tokens = tokens.subspan(static_cast<size_t>(marker - tokens.begin()) + 1);
    std::string joined;
    // Ids that the vocabulary lacks are skipped. The texts are joined before decoding because one
    // character's bytes can be spread over several tokens.
    for (const int32_t id : tokens)
        if (const auto found = vocabulary.find(id); found != vocabulary.end()) joined += found->second;

    std::string bytes;
    // Each scalar of the joined text stands for one byte, for example U+0120 for a space; scalars
    // outside the mapping are dropped.
    for (const char32_t scalar : platform::text::unicodeScalars(joined))
        if (const auto byte = platform::tokenizers::byteLevelByte(scalar))
            bytes.push_back(static_cast<char>(*byte));
    // A limit can cut the last character short; every complete character before it is kept.
    bytes.resize(bytes.size() - incompleteTailLength(bytes));
    std::string text;
    // The cut tail has to be gone by now, or a character broken off at the end would send the
    // whole text to the ASCII fallback.
    if (platform::text::isValidUtf8(bytes)) {
        text = std::move(bytes);
    } else {
        // Reads the token texts and not the mapped bytes, so spaces, written there as a non-ASCII
        // scalar, are lost as well.
        for (const char c : joined)
            if (static_cast<unsigned char>(c) < 0x80) text.push_back(c);
    }
    const auto first = text.find_first_not_of(" \t\n\r\v\f");
    // Text of nothing but whitespace becomes an empty string, which also keeps npos out of substr.
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\n\r\v\f") - first + 1);
}

} // namespace corvandeli
