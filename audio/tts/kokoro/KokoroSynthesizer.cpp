/*
 * Turns a request's text into one WAV with per-chunk records. The steps run in order: load the
 * lexicon, voice and models, cut the text into chunks of token ids with a model variant each, run
 * the model on the chunks in parallel, join and scale the samples, and rebuild the WAV if another
 * speed is asked for. Chunk entries carry the plan from step to step, and the number of ids in an
 * entry is also the key of its voice vector. Chunks that run at once share one array pool, which
 * lends the model's input arrays.
 */
#include "audio/tts/kokoro/KokoroSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <set>
#include <system_error>

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/FiniteSamples.hpp"
#include "audio/tts/common/AudioPostProcessor.hpp"
#include "audio/tts/common/SplitMix64.hpp"
#include "audio/tts/g2p/G2PModel.hpp"
#include "audio/tts/g2p/MultilingualG2PModel.hpp"
#include "audio/tts/kokoro/KokoroChunker.hpp"
#include "audio/tts/kokoro/KokoroLexiconCache.hpp"
#include "audio/tts/kokoro/KokoroMultiArrayPool.hpp"
#include "audio/tts/kokoro/KokoroSynthesizerText.hpp"
#include "audio/tts/kokoro/KokoroVoiceEmbeddings.hpp"
#include "audio/tts/kokoro/TTSError.hpp"
#include "audio/tts/kokoro/TtsConstants.hpp"
#include "audio/tts/kokoro/TtsResourceDownloader.hpp"
#include "platform/ml/Float16.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/system/SecureRandom.hpp"
#include "platform/system/ThreadPool.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::KokoroSynthesizer {

namespace fs = std::filesystem;
using platform::ml::MLFeatureValue;
using platform::ml::MLMultiArray;
using platform::ml::MLMultiArrayDataType;

namespace {

using platform::system::fixed;

// At 24,000 samples per second this is 8 ms.
constexpr int64_t kCrossfadeSamples = 192;
constexpr int64_t kPhaseCount = 9;

std::string label(Variant variant) {
    return std::string(KokoroModelCache::logName(variant));
}

// The context holds a plain pointer and does not own the cache, so the cache must outlive the
// synthesis that uses this reference.
KokoroModelCache& requireModelCache(const KokoroSynthesisContext& context) {
    if (context.modelCache == nullptr)
        throw TTSError::processingFailed("KokoroSynthesizer requires a model cache context. Use "
                                         "KokoroTtsManager or withModelCache(_:operation:).");
    return *context.modelCache;
}

// Samples of the variant's full length at 24,000 per second: 5 s give 120,000 and 15 s give
// 360,000. It sizes the second dimension of source_noise.
int64_t noiseLength(Variant variant) {
    return variant == Variant::fiveSecond ? 120'000 : 360'000;
}

std::string featureList(const std::set<std::string>& names);

} // namespace

// Fills the array with uniform noise from -1 to 1, both ends included. The array must be float16
// and contiguous, since count() half values are written straight through its data pointer. A new
// random seed is drawn per call, so two syntheses of one text can differ when the model uses this
// input.
void fillSourceNoise(const MLMultiArray& array) {
    uint64_t seed = 0;
    platform::system::fillSecureRandom(std::as_writable_bytes(std::span(&seed, 1)));
    SplitMix64 rng(seed);
    // There are 2^24 + 1 steps, so that the largest remainder, 2^24, maps to exactly 1. limit is
    // the largest multiple of range within 32 bits, 255 * 16,777,217 = 4,278,190,335. Draws from
    // there up, about 0.4% of them, are thrown away because keeping them would make low remainders
    // more frequent.
    constexpr uint64_t range = (uint64_t{1} << 24) + 1;
    constexpr uint64_t limit = ((uint64_t{1} << 32) / range) * range;
    std::vector<float> values(static_cast<std::size_t>(array.count()));
    uint64_t bits = 0;
    int halves = 0;
    for (auto& value : values) {
        uint64_t r = 0;
        do {
            // One 64-bit draw serves two 32-bit values, low half first; a rejected half is used up
            // as well.
            if (halves == 0) {
                bits = rng.next();
                halves = 2;
            }
            r = bits & 0xFFFF'FFFFU;
            bits >>= 32;
            --halves;
        } while (r >= limit);
        value = -1.0F + 2.0F * static_cast<float>(r % range) / 16'777'216.0F;
    }
    platform::ml::convertFloatToHalf(values, std::span(static_cast<uint16_t*>(array.dataPointer()),
                                                       static_cast<std::size_t>(array.count())));
}

namespace {

std::string featureList(const std::set<std::string>& names) {
    std::string out = "[";
    bool first = true;
    for (const auto& name : names) {
        out += (first ? "\"" : ", \"") + name + "\"";
        first = false;
    }
    return out + "]";
}

// Built on the first call and shared by later ones. C++ runs the initialisation once even when
// several threads arrive together.
platform::system::ThreadPool& chunkPool() {
    static platform::system::ThreadPool pool;
    return pool;
}

// Largest absolute value, or 0 for no samples. A NaN would be passed over, as std::max keeps its
// first argument when the comparison fails; synthesizeChunk has rejected such samples before.
float peakOf(const std::vector<float>& samples) {
    float peak = 0;
    for (const float x : samples) peak = std::max(peak, std::fabs(x));
    return peak;
}

std::string wavString(const std::vector<float>& samples) {
    const auto bytes = AudioWAV::data(samples, static_cast<double>(TtsConstants::sampleRate));
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whether a word character for the lexicon check: letters and marks, decimal digits, "'".
bool isWordScalar(char32_t c) {
    return platform::text::isLetter(c) || platform::text::isMark(c) ||
           platform::text::generalCategory(c) == platform::text::GeneralCategory::decimalNumber || c == U'\'';
}

} // namespace

void loadModels(const KokoroSynthesisContext& context, std::optional<Variant> variant) {
    auto& cache = requireModelCache(context);
    if (variant)
        cache.loadModelsIfNeeded(std::set<Variant>{*variant});
    else
        cache.loadModelsIfNeeded(std::nullopt);
}

std::shared_ptr<platform::ml::MLModel> model(const KokoroSynthesisContext& context, Variant variant) {
    return requireModelCache(context).model(variant);
}

void ensureLexiconAssets(const KokoroSynthesisContext& context) {
    if (context.lexiconAssets == nullptr)
        throw TTSError::processingFailed("KokoroSynthesizer requires lexicon assets context. Use "
                                         "KokoroTtsManager or withLexiconAssets(_:operation:).");
    context.lexiconAssets->ensureCoreAssets();
}

// Loads the G2P model only when the text holds words the lexicon lacks. Words are split at
// whitespace, lowercased and reduced to letters, marks, digits and apostrophes, so "Don’t!" is
// looked up as "don't". The lexicon must be loaded before: with none, every word counts as
// missing.
void ensureG2PAvailable(std::string_view text) {
    const auto lexicon = sharedLexiconCache().wordToPhonemes();
    std::vector<std::string> missing;
    std::string word;
    const std::string lowered = platform::text::lowercased(text);
    const auto consider = [&](const std::string& raw) {
        std::string key;
        for (char32_t c : platform::text::unicodeScalars(raw)) {
            if (c == U'\u2019' || c == U'\u2018') c = U'\'';
            if (isWordScalar(c)) platform::text::appendUtf8(key, c);
        }
        // Pure punctuation leaves an empty key and needs no lookup.
        if (key.empty() || (lexicon && !lexicon->empty() && lexicon->contains(key))) return;
        missing.push_back(key);
    };
    for (const auto& character : platform::text::characters(lowered)) {
        // One missing word already decides that the model is needed. The others serve the message,
        // so the scan ends at eight, repeats included.
        if (missing.size() >= 8) break;
        if (platform::text::isWhiteSpaceCharacter(character)) {
            if (!word.empty()) consider(word);
            word.clear();
        } else {
            word += character;
        }
    }
    // The last word may have no whitespace after it to trigger the check in the loop.
    if (!word.empty() && missing.size() < 8) consider(word);
    if (missing.empty()) return;
    std::set<std::string> distinct(missing.begin(), missing.end());
    std::string report;
    int64_t shown = 0;
    for (const auto& key : distinct) {
        if (shown++ == 5) break;
        report += (report.empty() ? "" : ", ") + key;
    }
    try {
        G2PModel::shared().loadIfNeeded();
    } catch (const std::exception& error) {
        // With CI set in the environment a failed load is reported and the call still succeeds.
        // Anywhere else it stops the request before its text is cut into chunks.
        if (std::getenv("CI") != nullptr) {
            std::cout << "Warning: G2P models unavailable in CI environment. OOV words (" << report
                      << ") will be skipped or incorrect.\n";
            return;
        }
        throw TTSError::processingFailed("G2P models unavailable but required for OOV words (" + report +
                                         "): " + error.what());
    }
}

// Adds up the regular files under folder. A folder that cannot be opened gives 0, an entry that
// cannot be read is left out, and a walk that breaks off returns what it had so far, so the figure
// may be low.
int64_t directorySize(const fs::path& folder) noexcept {
    std::error_code error;
    int64_t total = 0;
    fs::recursive_directory_iterator it(folder, error);
    if (error) return 0;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError) continue;
        const auto size = it->file_size(entryError);
        if (!entryError) total += static_cast<int64_t>(size);
    }
    return total;
}

// With a fixed variant both members hold that model's capacity, so planChunks can cut by
// longCapacity in either case without overfilling a 5-second model.
TokenCapacities tokenCapacities(const KokoroSynthesisContext& context, std::optional<Variant> variant) {
    auto& cache = requireModelCache(context);
    if (variant) {
        const int64_t capacity = cache.tokenLength(*variant);
        return {capacity, capacity};
    }
    return {cache.tokenLength(Variant::fiveSecond), cache.tokenLength(Variant::fifteenSecond)};
}

// The most ids one chunk may have, boundary ids included. Without a fixed variant that is the
// 15-second model's length, as selectVariant promotes longer chunks to it.
int64_t tokenBudget(const KokoroSynthesisContext& context, std::optional<Variant> variant) {
    const auto capacities = tokenCapacities(context, variant);
    return !variant || *variant == Variant::fifteenSecond ? capacities.longCapacity
                                                          : capacities.shortCapacity;
}

// Unknown phonemes are logged and left out, so three phonemes of which one is unknown give four
// ids: 0, the two known ones, 0. The result has at least the two boundary ids. Its length, not the
// phoneme count, decides the variant and the voice vector.
std::vector<int32_t> tokenIds(const std::vector<std::string>& phonemes,
                              const KokoroVocabulary::Vocabulary& vocabulary) {
    std::vector<int32_t> ids{0};
    ids.reserve(phonemes.size() + 2);
    for (const auto& phoneme : phonemes) {
        if (const auto it = vocabulary.find(phoneme); it != vocabulary.end())
            ids.push_back(it->second);
        else
            logger().warning("Missing phoneme in vocab: '" + phoneme + "'");
    }
    ids.push_back(0);
    return ids;
}

// Without a preference the 5-second model is taken up to 71 ids or its capacity, whichever is
// less. With capacities of 100 and 200, 71 ids go to the 5-second model, 72 to 200 go to the
// 15-second one, and 201 throws. A preference is checked against its own capacity alone, so a
// fixed 5-second variant would take 100 ids.
Variant selectVariant(int64_t count, std::optional<Variant> preference, const TokenCapacities& capacities) {
    const int64_t shortCap = capacities.shortCapacity;
    const int64_t longCap = capacities.longCapacity;
    if (!preference) {
        if (count > longCap)
            throw TTSError::processingFailed(
                "Chunk token count " + std::to_string(count) + " exceeds supported capacities (short=" +
                std::to_string(shortCap) + ", long=" + std::to_string(longCap) + ")");
        const int64_t threshold = std::min<int64_t>(shortCap, 71);
        if (count <= threshold) return Variant::fiveSecond;
        logger().notice("Promoting chunk to Kokoro 15s variant: token count " + std::to_string(count) +
                        " exceeds short threshold=" + std::to_string(threshold) + " (short capacity=" +
                        std::to_string(shortCap) + ", long capacity=" + std::to_string(longCap) + ")");
        return Variant::fifteenSecond;
    }
    const int64_t capacity = *preference == Variant::fifteenSecond ? longCap : shortCap;
    if (count <= capacity) return *preference;
    throw TTSError::processingFailed("Chunk token count " + std::to_string(count) + " exceeds " +
                                     label(*preference) + " capacity " + std::to_string(capacity));
}

// Entry i belongs to chunk i, and later steps rely on that order. The ids come first because their
// count picks the variant, which in turn sets the length they are padded to. A chunk that fits no
// allowed model makes the whole call throw.
std::vector<ChunkEntry> buildChunkEntries(const std::vector<TextChunk>& chunks,
                                          const KokoroVocabulary::Vocabulary& vocabulary,
                                          std::optional<Variant> preference,
                                          const TokenCapacities& capacities) {
    std::vector<ChunkEntry> entries;
    entries.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& chunk = chunks[i];
        auto ids = tokenIds(chunk.phonemes, vocabulary);
        const auto count = std::ssize(ids);
        const Variant variant = selectVariant(count, preference, capacities);
        const int64_t capacity =
            variant == Variant::fifteenSecond ? capacities.longCapacity : capacities.shortCapacity;
        // selectVariant has thrown for a count above the capacity, so tokenCount equals the number
        // of ids.
        ChunkInfoTemplate info{.index = static_cast<int64_t>(i),
                               .text = chunk.text,
                               .wordCount = std::ssize(chunk.words),
                               .words = chunk.words,
                               .atoms = chunk.atoms,
                               .pauseAfterMs = chunk.pauseAfterMs,
                               .tokenCount = std::min(capacity, count),
                               .variant = variant,
                               .targetTokens = capacity};
        entries.push_back({chunk, std::move(ids), std::move(info)});
    }
    if (entries.size() == 1)
        logger().info("Text fits in single chunk");
    else
        logger().info("Text split into " + std::to_string(entries.size()) + " chunks");
    return entries;
}

// Runs the model once for one chunk: rents the input arrays, fills them, predicts, copies the
// audio out and trims it to the spoken length. Several threads may be in here at once, so the
// working state is local. voice must be the vector for this entry's id count, and index is handed
// back so that the caller can restore the order.
ChunkSynthesisResult synthesizeChunk(const KokoroSynthesisContext& context, int64_t index,
                                     const ChunkEntry& entry, const std::vector<float>& voice) {
    const auto& info = entry.templateInfo;
    const auto& chunk = entry.chunk;
    if (entry.inputIds.empty()) {
        std::string words;
        for (const auto& w : chunk.words) words += (words.empty() ? "" : " ") + w;
        throw TTSError::processingFailed("No input IDs generated for chunk: " + words);
    }
    const auto kokoro = model(context, info.variant);
    auto& pool = multiArrayPool();
    const int64_t T = info.targetTokens;
    const int64_t n = std::ssize(entry.inputIds);
    const auto D = std::ssize(voice);

    // Arrays go back to the pool in this order whatever happens after they were rented.
    std::vector<std::pair<MLMultiArray, bool>> rented;
    // Clearing the list makes a second call do nothing. ids and mask have the same type and shape,
    // so returning them in reverse lets a last-in-first-out pool lend them in the same order
    // again.
    const auto recycleAll = [&] {
        for (auto it = rented.rbegin(); it != rented.rend(); ++it) pool.recycle(it->first, it->second);
        rented.clear();
    };
    try {
        auto refS = pool.rent({1, D}, MLMultiArrayDataType::float32, false);
        rented.emplace_back(refS, false);
        std::copy(voice.begin(), voice.end(), refS.data<float>());

        // buildChunkEntries gives no more than T ids, so the first branch concerns entries made in
        // another way; the copy below stops at T to match.
        if (n > T)
            logger().warning("input_ids length (" + std::to_string(n) + ") exceeds targetTokens=" +
                             std::to_string(T) + " for chunk '" + info.text + "' \u2014 truncating");
        else if (n < T)
            logger().debug("input_ids length (" + std::to_string(n) + ") below targetTokens=" +
                           std::to_string(T) + " for chunk '" + info.text + "' \u2014 padding with zeros");
        auto ids = pool.rent({1, T}, MLMultiArrayDataType::int32, false);
        rented.emplace_back(ids, false);
        auto mask = pool.rent({1, T}, MLMultiArrayDataType::int32, false);
        rented.emplace_back(mask, false);
        // In spite of the input's name, random_phases goes to the model as nine zeros.
        auto phases = pool.rent({1, kPhaseCount}, MLMultiArrayDataType::float32, true);
        rented.emplace_back(phases, true);
        std::optional<MLMultiArray> noise;
        // Added only for a model that declares this input. For the 5-second variant it takes
        // 120,000 * 9 * 2 = 2,160,000 bytes, and preallocateInputs does not cover it, so it is
        // made here when the pool has none.
        if (kokoro->modelDescription().input("source_noise") != nullptr) {
            noise =
                pool.rent({1, noiseLength(info.variant), kPhaseCount}, MLMultiArrayDataType::float16, false);
            rented.emplace_back(*noise, false);
            fillSourceNoise(*noise);
        }
        // A pooled array may hold an earlier chunk's values, and the copy covers only the first n.
        // With n = 5 and T = 8, ids ends in three zeros and mask reads 1 1 1 1 1 0 0 0. Without
        // the clearing, old ids would follow the text.
        zeroMultiArray(ids);
        std::copy_n(entry.inputIds.begin(), std::min(n, T), ids.data<int32_t>());
        zeroMultiArray(mask);
        std::fill_n(mask.data<int32_t>(), std::min(n, T), 1);
        zeroMultiArray(phases);

        platform::ml::MLDictionaryFeatureProvider inputs;
        inputs.set("input_ids", MLFeatureValue(ids));
        inputs.set("attention_mask", MLFeatureValue(mask));
        inputs.set("ref_s", MLFeatureValue(refS));
        inputs.set("random_phases", MLFeatureValue(phases));
        if (noise) inputs.set("source_noise", MLFeatureValue(*noise));
        const auto start = std::chrono::steady_clock::now();
        const auto outputs = kokoro->prediction(inputs);
        const double predictionTime = secondsSince(start);

        const auto audioValue = outputs.featureValue("audio");
        const auto audioArray = audioValue ? audioValue->multiArrayValue() : std::nullopt;
        if (!audioArray || audioArray->count() == 0)
            throw TTSError::processingFailed("Failed to extract 'audio' output. Features: " +
                                             featureList(outputs.featureNames()));
        // Read through the arrays' own element types and strides.
        std::vector<float> samples = audioArray->floatValues();
        int64_t length = std::ssize(samples);
        // The sum of pred_dur times samplesPerFrame is the spoken length, and audio past it is cut
        // off. It can only shorten: a larger figure leaves all samples, and a missing output or a
        // length below 1 is ignored.
        if (const auto durations = outputs.featureValue("pred_dur"))
            if (const auto array = durations->multiArrayValue()) {
                float frames = 0;
                for (const float d : array->floatValues()) frames += d;
                const double w = std::round(static_cast<double>(frames) * TtsConstants::samplesPerFrame);
                // The conversion to int64_t below is undefined for NaN and for values past about
                // 9.22e18, so these have to stop here.
                if (!std::isfinite(w) || std::fabs(w) > 9.0e18)
                    throw TTSError::processingFailed(
                        "Model output 'pred_dur' holds a value that is not finite");
                if (w >= 1) length = std::min(length, static_cast<int64_t>(w));
            }
        // Takes 0.1 s (2,400 samples) off the end of 5-second output shorter than 4.5 s (108,000
        // samples): 50,000 become 47,600. The lower bound keeps at least one sample.
        if (info.variant == Variant::fiveSecond && length > 2'400 && length < 108'000) length -= 2'400;
        samples.resize(static_cast<std::size_t>(length));
        // Normalising by the peak would spread one NaN over the whole synthesis.
        if (const auto bad = findNonFinite(samples))
            throw TTSError::processingFailed("Kokoro " + label(info.variant) +
                                             " model produced audio for chunk " + std::to_string(index + 1) +
                                             " that is not finite: " + *bad);

        // The range is for the log alone; a constant signal is warned about and still returned.
        float lo = 0;
        float hi = 0;
        if (!samples.empty()) {
            const auto [mn, mx] = std::minmax_element(samples.begin(), samples.end());
            lo = *mn;
            hi = *mx;
        }
        if (hi - lo != 0) {
            logger().info("Audio range: [" + fixed(lo, 4) + ", " + fixed(hi, 4) + "]");
        } else {
            logger().warning("Prediction produced constant signal (min=max=" +
                             platform::system::swiftDescription(lo) + ").");
        }
        recycleAll();
        return {index, std::move(samples), predictionTime};
    } catch (...) {
        recycleAll();
        throw;
    }
}

// Appends the chunks in order. pauseAfterMs[i - 1] decides the seam before chunk i: a pause of 1
// ms or more puts in silence, anything less blends the two chunks. It needs an entry for every
// chunk but the last, whose pause is not used.
std::vector<float> joinChunks(const std::vector<std::vector<float>>& samples,
                              const std::vector<int64_t>& pauseAfterMs) {
    std::vector<float> audio;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& chunk = samples[i];
        if (i == 0) {
            audio.insert(audio.end(), chunk.begin(), chunk.end());
            continue;
        }
        const int64_t pause = pauseAfterMs[i - 1];
        if (pause >= 1) {
            // There are 24 samples per millisecond, so 250 ms give 6,000 zeros.
            const auto zeros = static_cast<int64_t>(std::floor(static_cast<double>(pause) * 24.0));
            audio.reserve(audio.size() + static_cast<std::size_t>(zeros) + chunk.size());
            audio.insert(audio.end(), static_cast<std::size_t>(zeros), 0.0F);
            audio.insert(audio.end(), chunk.begin(), chunk.end());
            continue;
        }
        // The overlap is shared by both sides, so two chunks of 1,000 samples join into 1,808. It
        // shrinks to the shorter side, and an empty side gives 0, which leaves a plain append.
        const int64_t k = std::min({std::ssize(chunk), std::ssize(audio), kCrossfadeSamples});
        const auto base = std::ssize(audio) - k;
        for (int64_t j = 0; j < k; ++j) {
            // Runs from 0 to 1 across the overlap, for k = 3 as 0, 0.5, 1. A single sample would
            // divide by zero and takes the new chunk's value instead.
            const float w = k == 1 ? 1.0F : static_cast<float>(j) / static_cast<float>(k - 1);
            auto& out = audio[static_cast<std::size_t>(base + j)];
            out = out * (1.0F - w) + chunk[static_cast<std::size_t>(j)] * w;
        }
        audio.insert(audio.end(), chunk.begin() + k, chunk.end());
    }
    return audio;
}

// Repeats or drops whole samples, so only whole-number ratios come out: 0.5 doubles each sample,
// 0.6 does too since 1 / 0.6 rounds to 2, and 2.5 keeps every second one. Factors such as 0.8 and
// 1.5 leave the samples as they are. NaN and values below 0.1 count as 0.1, which repeats each
// sample ten times.
std::vector<float> adjustSpeed(const std::vector<float>& samples, float factor) {
    const float f = std::isnan(factor) ? 0.1F : std::max(factor, 0.1F);
    if (std::fabs(f - 1.0F) < 0.01F) return samples;
    if (f < 1.0F) {
        const auto r = std::max<int64_t>(1, static_cast<int64_t>(std::round(1.0 / static_cast<double>(f))));
        std::vector<float> out;
        out.reserve(samples.size() * static_cast<std::size_t>(r));
        for (const float x : samples) out.insert(out.end(), static_cast<std::size_t>(r), x);
        return out;
    }
    // A step past the last sample keeps the first sample alone, as any larger one does; capping it
    // there keeps an infinite or huge factor within what an integer holds.
    const double step =
        std::min(static_cast<double>(f), static_cast<double>(std::max<std::size_t>(samples.size(), 1)));
    const auto k = static_cast<int64_t>(step);
    if (k < 2) return samples;
    std::vector<float> out;
    for (std::size_t i = 0; i < samples.size(); i += static_cast<std::size_t>(k)) out.push_back(samples[i]);
    return out;
}

// Runs two filters in place, each from a zero state, so a chunk is filtered without regard to its
// neighbours. Both carry state from sample to sample, so the loops cannot be split or reordered.
void postFilterChunk(std::vector<float>& samples) {
    if (samples.size() >= 2) {
        constexpr float a = 0.9794857F;
        float y = 0;
        // p keeps the unfiltered previous sample, as samples[i] is overwritten. The loop is a
        // first-order high-pass: on a steady level x - p is 0 and y fades by the factor a. The
        // first sample stays as it was.
        float p = samples[0];
        for (std::size_t i = 1; i < samples.size(); ++i) {
            const float x = samples[i];
            y = (y + x - p) * a;
            samples[i] = y;
            p = x;
        }
    }
    if (samples.size() >= 3) {
        // A second-order filter with two delay values. For a steady level its gain is 1.0722 /
        // 1.0722 = 1, and for the fastest alternation (+1, -1, ...) it is 0.9022 / 1.2744, about
        // 0.71, so it softens the highest tones.
        float s1 = 0;
        float s2 = 0;
        for (auto& x : samples) {
            const float in = x;
            const float out = 0.84139514F * in + s1;
            // This reads the s2 of the previous sample, so it has to come before s2 is updated.
            s1 = s2 + 0.085031606F * in + 0.10106043F * out;
            s2 = 0.14581876F * in - 0.17330593F * out;
            x = out;
        }
    }
}

namespace {

using VoiceVectors = std::map<int64_t, VoiceEmbeddingData>;

// The voice's G2P language when it is one the multilingual model speaks (not English).
std::optional<MultilingualG2PLanguage> multilingualLanguage(const std::string& voice) {
    const auto language = multilingualG2PLanguageFromVoiceId(voice);
    if (language && *language != MultilingualG2PLanguage::americanEnglish &&
        *language != MultilingualG2PLanguage::britishEnglish)
        return language;
    return std::nullopt;
}

// What a request needs before its text is cut: the lexicon files, the voice, the G2P models the
// voice and the text need, and the Kokoro models.
void prepare(const KokoroSynthesisRequest& request, const KokoroSynthesisContext& context) {
    // The order matters: the lexicon files are ensured before loadLexicon, and that comes before
    // ensureG2PAvailable, which looks words up in the shared cache and would take every word for
    // missing in an empty one.
    ensureLexiconAssets(context);
    if (!hasCachedVoicePayload(request.voice)) {
        try {
            TtsResourceDownloader::ensureVoiceEmbedding(request.voice);
        } catch (const std::exception&) {
            // The embedding step reports a voice that stays unavailable.
        }
    }
    if (multilingualLanguage(request.voice)) MultilingualG2PModel::shared().ensureLoaded();
    loadModels(context, request.variantPreference);
    loadLexicon();
    ensureG2PAvailable(request.text);
    requireModelCache(context);
}

// The text cut into chunks of token ids, each with the variant that speaks it.
std::vector<ChunkEntry> planChunks(const KokoroSynthesisRequest& request,
                                   const KokoroSynthesisContext& context, const SynthesisServices& services,
                                   const KokoroVocabulary::Vocabulary& vocabulary,
                                   const TokenCapacities& capacities) {
    loadLexicon();
    const auto lower = sharedLexiconCache().wordToPhonemes();
    const auto cased = sharedLexiconCache().caseSensitiveWordToPhonemes();
    const PhonemeLexicon empty;
    // Cut by longCapacity, the highest count selectVariant accepts. With a fixed 5-second variant
    // that member is the 5-second capacity.
    const auto chunks = KokoroChunker::chunk(
        request.text, lower ? *lower : empty, cased ? *cased : empty, context.customLexicon,
        capacities.longCapacity, false, KokoroVocabulary::tokens(vocabulary), request.phoneticOverrides,
        multilingualLanguage(request.voice), services.g2p ? *services.g2p : KokoroG2P::shared());
    if (chunks.empty()) throw TTSError::processingFailed("No valid words found in text");
    return buildChunkEntries(chunks, vocabulary, request.variantPreference, capacities);
}

// The input arrays of every chunk, made before the chunks run at once.
void preallocateInputs(const std::vector<ChunkEntry>& entries, int64_t width) {
    const auto n = std::ssize(entries);
    auto& pool = multiArrayPool();
    pool.preallocate({1, kPhaseCount}, MLMultiArrayDataType::float32, std::max<int64_t>(n, 1), true);
    // Each chunk needs two int32 arrays, ids and mask. Two 5-second chunks and one 15-second chunk
    // ask for four arrays of the short length and two of the long. The counting comes first
    // because preallocate fills up to a level, so one call per chunk would stop at two.
    std::map<int64_t, int64_t> perTarget;
    for (const auto& e : entries) ++perTarget[e.templateInfo.targetTokens];
    for (const auto& [t, count] : perTarget)
        pool.preallocate({1, t}, MLMultiArrayDataType::int32, 2 * count, false);
    pool.preallocate({1, width}, MLMultiArrayDataType::float32, std::max<int64_t>(n, 1), false);
}

// Every chunk spoken on the chunk pool, in text order. A chunk without a voice vector fails
// before any runs.
std::vector<ChunkSynthesisResult> speakChunks(const KokoroSynthesisContext& context,
                                              const std::vector<ChunkEntry>& entries,
                                              const VoiceVectors& voices) {
    const auto n = std::ssize(entries);
    // voices is keyed by id count, not by chunk, so chunks of equal length share a vector.
    for (int64_t i = 0; i < n; ++i) {
        const auto count = std::ssize(entries[static_cast<std::size_t>(i)].inputIds);
        if (!voices.contains(count))
            throw TTSError::processingFailed("Missing voice embedding for chunk " + std::to_string(i + 1) +
                                             " with " + std::to_string(count) + " tokens");
    }
    logger().info("Starting audio inference across " + std::to_string(n) + " chunk(s)");
    const KokoroSynthesisContext childContext = context;
    // Cancellation is looked at before a chunk starts. synthesizeChunk is not given the token, so
    // a chunk already running goes to its end.
    auto results = chunkPool().parallelMap(
        n, platform::system::ThreadPool::defaultThreadCount(),
        [&](int64_t i, std::stop_token stop) {
            platform::system::throwIfCancelled(stop);
            const auto& entry = entries[static_cast<std::size_t>(i)];
            const auto& info = entry.templateInfo;
            const std::string number = std::to_string(i + 1);
            logger().info("Processing chunk " + number + "/" + std::to_string(n) + ": " +
                          std::to_string(entry.chunk.words.size()) + " words");
            logger().info("Chunk " + number + " text: '" + info.text + "'");
            logger().info("Chunk " + number + " using Kokoro " + label(info.variant) + " model");
            return synthesizeChunk(childContext, i, entry, voices.at(std::ssize(entry.inputIds)).vector);
        },
        {});
    std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    return results;
}

struct SpokenChunks {
    std::vector<std::vector<float>> samples; // per chunk, in text order
    // A sum over chunks that run in parallel, so it may exceed the time that really passed.
    double predictionSeconds = 0;
    int64_t frames = 0;
};

// Moves the samples out, so they must not be read from results afterwards. Each index must lie
// within 0 to results.size() - 1 and occur once, since it picks the slot.
SpokenChunks collectChunks(std::vector<ChunkSynthesisResult>& results) {
    SpokenChunks spoken;
    spoken.samples.resize(results.size());
    for (auto& result : results) {
        const auto count = std::ssize(result.samples);
        const std::string number = std::to_string(result.index + 1);
        logger().info("Chunk " + number + " model prediction latency: " + fixed(result.predictionTime, 3) +
                      "s");
        logger().info("Chunk " + number +
                      " duration: " + fixed(static_cast<double>(count) / TtsConstants::sampleRate, 3) +
                      "s (" + std::to_string(count / TtsConstants::samplesPerFrame) + " frames)");
        spoken.predictionSeconds += result.predictionTime;
        // Counts whole frames per chunk; a part frame at a chunk's end is dropped before the sum.
        spoken.frames += count / TtsConstants::samplesPerFrame;
        spoken.samples[static_cast<std::size_t>(result.index)] = std::move(result.samples);
    }
    return spoken;
}

// The chunks joined with their pauses and scaled to a peak of 1 (each chunk's samples too), then
// post-filtered when asked.
std::vector<float> finishAudio(const std::vector<ChunkEntry>& entries,
                               std::vector<std::vector<float>>& chunks, bool postProcess) {
    std::vector<int64_t> pauses;
    for (const auto& e : entries) pauses.push_back(e.templateInfo.pauseAfterMs);
    auto audio = joinChunks(chunks, pauses);
    if (audio.empty()) throw TTSError::processingFailed("Synthesis produced no samples");
    // One divisor, the peak of the joined audio, serves the joined audio and all chunks, so the
    // chunks keep their loudness relative to each other. Silence is left alone, as dividing by a
    // peak of 0 would give NaN.
    if (const float peak = peakOf(audio); peak > 0) {
        for (auto& x : audio) x /= peak;
        for (auto& list : chunks)
            for (auto& x : list) x /= peak;
    }
    if (postProcess) {
        // The joined audio and the separate chunk samples are processed by different code, so a
        // record's samples need not equal its stretch of the WAV.
        AudioPostProcessor::process(audio, static_cast<float>(TtsConstants::sampleRate), -3.0F);
        for (auto& list : chunks) postFilterChunk(list);
    }
    return audio;
}

// Moves the samples into the records and leaves chunks without them, so this has to come after
// finishAudio. Both lists must have the same length and order.
std::vector<ChunkInfo> chunkRecords(const std::vector<ChunkEntry>& entries,
                                    std::vector<std::vector<float>>& chunks) {
    std::vector<ChunkInfo> records;
    records.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& t = entries[i].templateInfo;
        records.push_back({.index = t.index,
                           .text = t.text,
                           .wordCount = t.wordCount,
                           .words = t.words,
                           .atoms = t.atoms,
                           .pauseAfterMs = t.pauseAfterMs,
                           .tokenCount = t.tokenCount,
                           .samples = std::move(chunks[i]),
                           .variant = t.variant});
    }
    return records;
}

Diagnostics diagnosticsOf(const std::vector<ChunkEntry>& entries,
                          const KokoroLexiconCache::Statistics& statistics, int64_t audioSamples,
                          int64_t wavBytes) {
    Diagnostics diagnostics;
    // A set, so that a model folder used by several chunks is walked once.
    std::set<Variant> used;
    for (const auto& e : entries) used.insert(e.templateInfo.variant);
    for (const auto v : used) {
        try {
            diagnostics.variantFootprints[v] =
                directorySize(TtsConstants::kokoroDirectory() / ModelNames::TTS::bundle(v));
        } catch (const std::exception&) {
            // Without a cache root the footprint is left out.
        }
    }
    diagnostics.lexiconEntryCount = statistics.entries;
    diagnostics.lexiconEstimatedBytes = 2 * statistics.utf16CodeUnits;
    diagnostics.audioSampleBytes = 4 * audioSamples;
    diagnostics.outputWavBytes = wavBytes;
    return diagnostics;
}

// The result at the requested speed: every chunk's samples changed and the WAV made again from
// them (speeds within 1% of 1 leave it as it is).
SynthesisResult atSpeed(float speed, SynthesisResult result) {
    // The same limits as in adjustSpeed. A speed of 1.005 returns the result untouched, while 1.5
    // rebuilds the WAV even though adjustSpeed keeps every sample.
    const float s = std::isnan(speed) ? 0.1F : std::max(speed, 0.1F);
    if (std::fabs(s - 1.0F) < 0.01F) return result;
    std::vector<float> changed;
    for (auto& record : result.chunks) {
        record.samples = adjustSpeed(record.samples, s);
        changed.insert(changed.end(), record.samples.begin(), record.samples.end());
    }
    result.audio = wavString(changed);
    // Both sizes follow the rebuilt WAV, or the diagnostics would still describe the one it
    // replaces.
    result.diagnostics = result.diagnostics.withAudioSizes(4 * std::ssize(changed), std::ssize(result.audio));
    return result;
}

} // namespace

// Sets the upper limit alone. Zero, negative values and NaN pass, since the comparison is false
// for them, and atSpeed later turns them into 0.1.
void checkSpeed(float speed) {
    if (speed > kMaximumSpeed)
        throw TTSError::processingFailed("speed must be at most " +
                                         platform::system::swiftDescription(kMaximumSpeed) + ", got " +
                                         platform::system::swiftDescription(speed));
}

// The order of the steps follows from what they hand on: capacities, lexicon statistics and width
// are read after prepare has loaded models and lexicon, voices need the entries' id counts, and
// chunkRecords comes after finishAudio because it takes the samples away.
SynthesisResult synthesize(const KokoroSynthesisRequest& request, const KokoroSynthesisContext& context,
                           const SynthesisServices& services) {
    // Checked first so that a speed above the limit costs no download or model run.
    checkSpeed(request.speed);
    const auto preference = request.variantPreference;
    logger().info("Starting synthesis: '" + request.text + "'");
    logger().info("Input length: " + std::to_string(platform::text::characters(request.text).size()) +
                  " characters");
    logger().info(std::string("Variant preference requested: ") +
                  (preference ? label(*preference) : "automatic"));

    prepare(request, context);
    const auto vocabulary = KokoroVocabulary::shared().getVocabulary();
    const auto capacities = tokenCapacities(context, preference);
    const auto statistics = sharedLexiconCache().statistics();
    const auto entries = planChunks(request, context, services, vocabulary, capacities);
    const int64_t width = requireModelCache(context).referenceEmbeddingDimension();
    const auto voices = voiceEmbeddings(request.voice, entries, width);
    // The voice that speaks, named in the result: the fallback voice when the requested one had no
    // usable vector.
    std::string spokenVoice = request.voice;
    // One vector from another voice is enough to change the name; without any, the requested name
    // stays.
    for (const auto& [count, data] : voices)
        if (data.voiceID != request.voice) spokenVoice = data.voiceID;

    preallocateInputs(entries, width);
    auto results = speakChunks(context, entries, voices);
    auto spoken = collectChunks(results);
    const auto audio = finishAudio(entries, spoken.samples, request.applyPostProcessing);
    std::string wav = wavString(audio);
    auto records = chunkRecords(entries, spoken.samples);
    logger().notice("Total model prediction time: " + fixed(spoken.predictionSeconds, 3) + "s for " +
                    std::to_string(entries.size()) + " chunk(s), " + std::to_string(spoken.frames) +
                    (spoken.frames == 1 ? " total frame" : " total frames"));
    const auto diagnostics = diagnosticsOf(entries, statistics, std::ssize(audio), std::ssize(wav));
    return atSpeed(request.speed, {std::move(wav), std::move(records), diagnostics, spokenVoice});
}

// Returns the WAV bytes and drops the chunk records and diagnostics. The time logged covers
// loading and downloads too, unlike the prediction total that synthesize logs.
std::string synthesizeAudio(const KokoroSynthesisRequest& request, const KokoroSynthesisContext& context) {
    const auto start = std::chrono::steady_clock::now();
    auto result = synthesize(request, context);
    const double seconds = secondsSince(start);
    logger().info("Total synthesis time: " + fixed(seconds, 3) + "s for " +
                  std::to_string(platform::text::characters(request.text).size()) + " characters");
    return std::move(result.audio);
}

} // namespace corvandeli::KokoroSynthesizer
