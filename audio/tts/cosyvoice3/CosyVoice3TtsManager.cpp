/*
 * Turns text into speech samples in the voice of a prompt and owns the models needed for it.
 * initialize() has to run first: it loads the models and, when the paths for it were given, the
 * text front end, and keeps both for later calls. synthesize() checks and normalizes the text,
 * cuts it into chunks, runs each with the same prompt and joins the samples with short
 * cross-fades; synthesizePrepared() passes a ready input straight to the synthesizer. One mutex
 * covers loading and synthesis, so these calls on one object run one after another.
 */
#include "audio/tts/cosyvoice3/CosyVoice3TtsManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/Elapsed.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/hub/ModelNames.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3ChineseNormalizer.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3ResourceDownloader.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Synthesizer.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3TextChunker.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3TextEmbeddings.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3TextFrontend.hpp"
#include "audio/tts/cosyvoice3/SafetensorsFile.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/NumberText.hpp"
#include "platform/text/CharacterProperties.hpp"
#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Transforms.hpp"

namespace corvandeli {

namespace fs = std::filesystem;
namespace K = CosyVoice3Constants;
using platform::ml::MLComputeUnits;
using platform::ml::MLMultiArray;

namespace {

// The models would speak a short noise for a text with nothing in it.
void requireSpeakableText(std::string_view text) {
    // Blank text gets its own message. A text such as "?!" passes this check and is refused by the
    // next, which wants at least one letter or number.
    static const auto blanks = platform::text::CharacterSet::whitespacesAndNewlines();
    if (platform::text::trimmingCharacters(text, blanks).empty())
        throw CosyVoice3Error::invalidInput("Input text is empty");
    const auto characters = platform::text::characters(text);
    if (std::none_of(characters.begin(), characters.end(), [](const std::string& c) {
            return platform::text::isLetterCharacter(c) || platform::text::isNumericCharacter(c);
        }))
        throw CosyVoice3Error::invalidInput("Input text has nothing to speak");
}

} // namespace

// Leaves the three text front end paths unset, so initialize() loads the synthesizer only:
// synthesizePrepared() then works, while synthesize() throws notInitialized.
CosyVoice3TtsManager::CosyVoice3TtsManager(fs::path directory, MLComputeUnits computeUnits)
    : logger_("com.corvandeli.tts", "CosyVoice3TtsManager"), store_(std::move(directory), computeUnits) {}

CosyVoice3TtsManager::CosyVoice3TtsManager(fs::path directory, fs::path tokenizerDirectory,
                                           fs::path textEmbeddingsFile, fs::path specialTokensFile,
                                           MLComputeUnits computeUnits)
    : logger_("com.corvandeli.tts", "CosyVoice3TtsManager"), store_(std::move(directory), computeUnits),
      tokenizerDirectory_(std::move(tokenizerDirectory)), textEmbeddingsFile_(std::move(textEmbeddingsFile)),
      specialTokensFile_(std::move(specialTokensFile)) {}

CosyVoice3TtsManager::~CosyVoice3TtsManager() = default;

std::unique_ptr<CosyVoice3TtsManager> CosyVoice3TtsManager::downloadAndCreate(
    const std::optional<fs::path>& directory, bool downloadDefaultVoice, MLComputeUnits computeUnits,
    const DownloadUtils::ProgressHandler& progressHandler, std::stop_token stop) {
    // The models come first because their call returns the repo folder that the later downloads
    // are given. Progress is reported for the models only, while a stop request reaches all three
    // downloads. The manager returned has loaded nothing yet, so initialize() still has to be
    // called.
    const auto repo = CosyVoice3ResourceDownloader::downloadModels(directory, progressHandler, stop);
    const auto paths = CosyVoice3ResourceDownloader::ensureTextFrontendAssets(repo, stop);
    if (downloadDefaultVoice)
        (void)CosyVoice3ResourceDownloader::ensureVoice(
            std::string(ModelNames::CosyVoice3::Sidecar::defaultVoiceId), repo, stop);
    return std::make_unique<CosyVoice3TtsManager>(repo, paths.tokenizerDirectory, paths.runtimeEmbeddingsFile,
                                                  paths.specialTokensFile, computeUnits);
}

CosyVoice3PromptAssets CosyVoice3TtsManager::loadVoice(const std::string& voiceId, std::stop_token stop) {
    return CosyVoice3PromptAssets::load(
        CosyVoice3ResourceDownloader::ensureVoice(voiceId, directory(), stop));
}

namespace {

// A number that is a token id: whole (written as an integer or as a float without fraction, such
// as 151646.0) and from 0 to 2^31 - 1. A fraction, a negative or a number beyond 32 bits would
// otherwise become some other token's id.
std::optional<int32_t> tokenId(const nlohmann::json& value) {
    constexpr auto kLargest = std::numeric_limits<int32_t>::max();
    // Tested before is_number_integer(), which is true for unsigned values as well. A value above
    // the int64_t range would turn negative if it were read in the signed branch, and the message
    // would rest on luck of the wrap.
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        return id <= static_cast<std::uint64_t>(kLargest) ? std::optional(static_cast<int32_t>(id))
                                                          : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto id = value.get<int64_t>();
        return id >= 0 && id <= kLargest ? std::optional(static_cast<int32_t>(id)) : std::nullopt;
    }
    const double id = value.get<double>();
    // The range is tested before the cast, since casting a double that does not fit an int32_t is
    // undefined. 151646.0 is accepted, 151646.5 fails the floor test and 2147483648.0 the upper
    // bound.
    if (id >= 0 && id <= kLargest && std::floor(id) == id) return static_cast<int32_t>(id);
    return std::nullopt;
}

} // namespace

Qwen2BpeTokenizer::Vocabulary CosyVoice3TtsManager::parseSpecialTokens(const fs::path& file) {
    const std::string text = platform::system::readFile(file);
    // Works on the raw text and so can refuse deep nesting before the parser sees it.
    if (jsonNestsTooDeep(text))
        throw CosyVoice3Error::invalidShape("special tokens file " + file.string() + ": " +
                                            jsonNestingReason());
    const auto json = nlohmann::json::parse(text);
    if (!json.is_object())
        throw CosyVoice3Error::invalidShape(std::string("special tokens file must be a JSON object, got ") +
                                            json.type_name());
    const auto inner = json.find("special_tokens");
    // Accepts the map under "special_tokens" or as the whole file: {"special_tokens":
    // {"<|endofprompt|>": 151646}} and {"<|endofprompt|>": 151646} give the same table.
    const nlohmann::json& map = inner != json.end() && inner->is_object() ? *inner : json;
    Qwen2BpeTokenizer::Vocabulary table;
    for (const auto& [token, value] : map.items()) {
        // Entries that are no numbers are skipped, but a number that cannot be a token id fails
        // the whole file. A file with no numeric entry at all ends in the empty-map error below.
        if (!value.is_number()) continue;
        const auto id = tokenId(value);
        if (!id)
            throw CosyVoice3Error::invalidShape("special token " + token + " has id " + value.dump() +
                                                ", which is no 32-bit token id");
        table.emplace(token, *id);
    }
    if (table.empty())
        throw CosyVoice3Error::invalidShape("special tokens file parsed to an empty map at " + file.string());
    return table;
}

// Loads in two independent parts, each kept once it succeeds. Each pointer is set only after its
// loading is done, so when a part throws, a later call tries that part again and does not repeat
// the other. A call after full success does nothing.
void CosyVoice3TtsManager::initialize() {
    const std::scoped_lock lock(mutex_);
    if (!synthesizer_) {
        logger_.warning(
            "CosyVoice3 is experimental / beta. Synthesis is currently slow (RTFx < 1.0 typical) \u2014 "
            "see CosyVoice3TtsManager docs.");
        store_.loadIfNeeded();
        const auto models = store_.models();
        const auto table = store_.speechEmbeddingsFile();
        auto embeddings = std::make_shared<const CosyVoice3SpeechEmbeddings>(table);
        synthesizer_ = std::make_unique<CosyVoice3Synthesizer>(models, std::move(embeddings));
        logger_.info("CosyVoice3 synthesizer ready");
    }
    if (textFrontend_ || !tokenizerDirectory_ || !textEmbeddingsFile_ || !specialTokensFile_) return;
    const auto start = std::chrono::steady_clock::now();
    auto tokenizer = std::make_shared<const Qwen2BpeTokenizer>(
        Qwen2BpeTokenizer::load(*tokenizerDirectory_, parseSpecialTokens(*specialTokensFile_)));
    auto embeddings = std::make_shared<const CosyVoice3TextEmbeddings>(*textEmbeddingsFile_);
    textFrontend_ = std::make_unique<CosyVoice3TextFrontend>(std::move(tokenizer), std::move(embeddings));
    const double seconds = secondsSince(start);
    logger_.info("CosyVoice3 text frontend ready in " + platform::system::fixed(seconds, 2) + "s");
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::synthesizePrepared(const CosyVoice3SynthesisInput& input,
                                                                   const CosyVoice3ParityOptions& options,
                                                                   std::stop_token stop) {
    const std::scoped_lock lock(mutex_);
    // Only the synthesizer is needed here, as the input already holds its embedding rows.
    if (!synthesizer_) throw CosyVoice3Error::notInitialized();
    return synthesizer_->synthesize(input, options, std::move(stop));
}

// Copies the array into a packed vector of tPre * 896 floats, row after row; 40 rows give 35840
// values. The rank is tested before the single dimensions, because these are read by index.
std::vector<float> CosyVoice3TtsManager::embeddingRows(const MLMultiArray& m, int64_t tPre) {
    if (m.dataType() != platform::ml::MLMultiArrayDataType::float32 || m.shape().size() != 3 ||
        m.shape()[0] != 1 || m.shape()[1] != tPre || m.shape()[2] != K::embedDim)
        throw CosyVoice3Error::invalidShape(
            "lmInputEmbeds expects [1, " + std::to_string(tPre) +
            ", 896] fp32, got shape=" + SafetensorsFile::shapeText(m.shape()) +
            " dtype=" + std::to_string(static_cast<int32_t>(m.dataType())));
    std::vector<float> rows(static_cast<std::size_t>(tPre * K::embedDim));
    const float* base = m.data<float>();
    // The strides come from the array, which may pad its rows or values. Whole rows can be copied
    // at once only when neighbouring values are adjacent.
    const int64_t rowStride = m.strides()[1];
    const int64_t stride = m.strides()[2];
    for (int64_t t = 0; t < tPre; ++t) {
        const float* row = base + t * rowStride;
        float* out = rows.data() + t * K::embedDim;
        if (stride == 1) {
            std::memcpy(out, row, K::embedDim * sizeof(float));
        } else {
            for (int64_t j = 0; j < K::embedDim; ++j) out[j] = row[j * stride];
        }
    }
    return rows;
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::synthesizeChunk(const std::string& chunk,
                                                                const CosyVoice3PromptAssets& prompt,
                                                                const CosyVoice3SynthesisOptions& options,
                                                                std::stop_token stop) {
    // The caller must hold the mutex and have checked both pointers, as nothing here does. Each
    // chunk starts with the full prompt text again, so a chunked text needs the end-of-prompt
    // marker in the prompt: a marker in the spoken text would reach one chunk and the others would
    // be refused.
    const auto assembled = textFrontend_->assemble(prompt.promptText, chunk, prompt.promptSpeechIds);
    const CosyVoice3SynthesisInput input{.lmInputEmbeds =
                                             embeddingRows(assembled.lmInputEmbeds, assembled.tPre),
                                         .tPre = assembled.tPre,
                                         .promptSpeechIds = prompt.promptSpeechIds,
                                         .promptMel = prompt.promptMel,
                                         .promptMelFrames = prompt.promptMelFrames,
                                         .spkEmbedding = prompt.spkEmbedding,
                                         .replayTokens = {}};
    return synthesizer_->synthesize(
        input, {.maxNewTokens = options.maxNewTokens, .seed = options.seed, .replayDecodedTokens = false},
        std::move(stop));
}

CosyVoice3SynthesisResult CosyVoice3TtsManager::synthesize(const std::string& text,
                                                           const CosyVoice3PromptAssets& prompt,
                                                           const CosyVoice3SynthesisOptions& options,
                                                           bool skipNormalization, std::stop_token stop) {
    const std::scoped_lock lock(mutex_);
    if (!synthesizer_ || !textFrontend_) throw CosyVoice3Error::notInitialized();
    requireSpeakableText(text);
    // Text that holds both marks, in any order, is passed on without normalization, and so is text
    // without CJK characters.
    const bool markup = text.find("<|") != std::string::npos && text.find("|>") != std::string::npos;
    const std::string normalized =
        !skipNormalization && !markup && CosyVoice3ChineseNormalizer::containsCJK(text)
            ? CosyVoice3ChineseNormalizer::normalize(text)
            : text;
    std::vector<std::string> chunks;
    if (!options.disableAutoChunking) chunks = CosyVoice3TextChunker::chunk(normalized);
    // Reached when chunking is disabled or yields nothing, so there is at least one chunk and
    // results.front() below exists. An unchunked text that is too long for the prefill is refused
    // by assemble().
    if (chunks.empty()) chunks = {normalized};
    if (chunks.size() == 1) return synthesizeChunk(chunks.front(), prompt, options, stop);

    const auto n = std::to_string(chunks.size());
    logger_.info("Auto-chunking long input into " + n +
                 " segments to fit the 250-token Flow cap (estimated speech "
                 "tokens: " +
                 std::to_string(CosyVoice3TextChunker::estimateSpeechTokens(normalized)) + ").");
    std::vector<CosyVoice3SynthesisResult> results;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        logger_.info("  chunk " + std::to_string(i + 1) + "/" + n + ": " +
                     std::to_string(platform::text::characterCount(chunks[i])) + " chars, ~" +
                     std::to_string(CosyVoice3TextChunker::estimateSpeechTokens(chunks[i])) +
                     " speech tokens");
        // The cap and the seed apply to each chunk anew: a cap of 100 over three chunks allows up
        // to 300 tokens. If one chunk throws, a stop request included, the samples of the earlier
        // ones are dropped with it.
        results.push_back(synthesizeChunk(chunks[i], prompt, options, stop));
    }
    CosyVoice3SynthesisResult merged;
    merged.sampleRate = results.front().sampleRate;
    // Starts as true so that the loop can combine the chunks with "and": one chunk that ran out of
    // budget makes the whole result false.
    merged.finishedOnEos = true;
    std::vector<std::vector<float>> parts;
    for (auto& r : results) {
        merged.generatedTokenCount += r.generatedTokenCount;
        merged.decodedTokens.insert(merged.decodedTokens.end(), r.decodedTokens.begin(),
                                    r.decodedTokens.end());
        merged.finishedOnEos = merged.finishedOnEos && r.finishedOnEos;
        parts.push_back(std::move(r.samples));
    }
    merged.samples = crossfadeJoin(parts, merged.sampleRate);
    return merged;
}

// Joins the parts in order and lets each overlap the end of what is already joined by up to 8 ms,
// which is 192 samples at 24 kHz. Every faded join shortens the total by its overlap: two parts of
// 10560 samples give 20928, not 21120.
std::vector<float> CosyVoice3TtsManager::crossfadeJoin(const std::vector<std::vector<float>>& parts,
                                                       int64_t sampleRate) {
    if (parts.empty()) return {};
    const auto overlap = static_cast<int64_t>(std::round(static_cast<double>(sampleRate) * 8.0 / 1000.0));
    std::vector<float> out = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto& b = parts[i];
        int64_t c = 0;
        if (overlap > 0 && !out.empty() && !b.empty())
            c = std::min({std::ssize(out) / 2, overlap, std::ssize(b) / 2});
        if (c <= 0) {
            out.insert(out.end(), b.begin(), b.end());
            continue;
        }
        const int64_t l = std::ssize(out);
        for (int64_t k = 0; k < c; ++k) {
            // w falls from 1 towards -1 along half a cosine, and the two weights add up to 1
            // throughout. With c = 192, k = 0 keeps the old sample alone and k = 96 takes half of
            // each.
            const float w = std::cos(static_cast<float>(k) / static_cast<float>(c) * 3.1415925f);
            float& old = out[static_cast<std::size_t>(l - c + k)];
            old = (w + 1.0f) * 0.5f * old + (1.0f - w) * 0.5f * b[static_cast<std::size_t>(k)];
        }
        // The first c samples of b are already mixed into the end of out, so only the rest is
        // appended.
        out.insert(out.end(), b.begin() + c, b.end());
    }
    return out;
}

} // namespace corvandeli
