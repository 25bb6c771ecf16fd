/*
 * Loads the constants and voices of a PocketTTS pack from its "constants_bin" folder. The load
 * function reads two raw float tables and the tokenizer model; loadVoice cleans the requested
 * name, reads the matching safetensors file and has it parsed into one cache and offset per
 * transformer layer. Parsing goes from the file layout to the layer indices, then to shapes and
 * types, and only then copies data, so later steps lean on earlier checks. Failures found here are
 * thrown as LoadError, with the table, file or voice named in the message.
 */
#include "audio/tts/pockettts/PocketTtsConstantsLoader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/foundation/common/SafetensorsLayout.hpp"
#include "platform/system/Files.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::PocketTtsConstantsLoader {

namespace {

namespace fs = std::filesystem;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// The name opens the what() text of a LoadError, so changing it changes the message.
const char* caseName(LoadError::Kind kind) {
    switch (kind) {
    case LoadError::Kind::fileNotFound:
        return "fileNotFound";
    case LoadError::Kind::invalidSize:
        return "invalidSize";
    case LoadError::Kind::malformed:
        return "malformed";
    case LoadError::Kind::tokenizerLoadFailed:
        return "tokenizerLoadFailed";
    }
    return "";
}

// Copies with memcpy because the bytes need not be aligned for float. The caller must make sure
// that at least count × 4 bytes are there; values are taken in the machine's own byte order.
std::vector<float> floats(std::string_view bytes, std::size_t count) {
    std::vector<float> out(count);
    if (count > 0) {
        std::memcpy(out.data(), bytes.data(), count * sizeof(float));
    }
    return out;
}

std::string listText(const std::vector<int64_t>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    }
    return text + "]";
}

// Accepts one leading plus, which from_chars itself refuses. "+-5" is turned down by hand, since
// without the plus it would read as -5. The whole text must be used up, so "3x", an empty text and
// a number beyond 64 bits all give nullopt.
std::optional<int64_t> parseInt64(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The voice file's layout, every failure worded as this reader's own.
std::map<std::string, SafetensorsTensor, std::less<>> parseSafetensors(std::string_view bytes,
                                                                       const std::string& name) {
    const std::string file = name + ".safetensors: ";
    try {
        return readSafetensorsLayout(std::as_bytes(std::span(bytes)), SafetensorsEntries::lenient).tensors;
    } catch (const nlohmann::json::exception& error) {
        throw LoadError::malformed(file + "header JSON parse failed: " + error.what());
    } catch (const SafetensorsLayoutError& error) {
        using Kind = SafetensorsLayoutError::Kind;
        const auto& f = error.facts();
        const std::string key = "'" + f.tensor + "'";
        switch (f.kind) {
        case Kind::tooSmall:
            // 8 is the size of the header length field that opens the file.
            throw LoadError::invalidSize(file + "too small", 8, f.fileSize);
        case Kind::headerLengthOutOfRange:
            throw LoadError::invalidSize(file + "header length " + std::to_string(f.headerLength) +
                                             " exceeds Int.max",
                                         kInt64Max, f.fileSize);
        case Kind::headerOverflow:
            throw LoadError::invalidSize(file + "header overflow", f.fileSize,
                                         static_cast<int64_t>(f.headerLength));
        case Kind::headerNestedTooDeep:
            throw LoadError::malformed(file + "header " + jsonNestingReason());
        case Kind::headerNotObject:
            throw LoadError::malformed(file + "header is not a JSON object");
        case Kind::badShape:
            throw LoadError::malformed(file + "bad shape for " + key);
        case Kind::badOffsets:
            throw LoadError::malformed(file + "bad offsets for " + key);
        case Kind::negativeSpan:
            throw LoadError::invalidSize(file + "negative span for " + key, f.begin, f.end);
        case Kind::negativeOffset:
            throw LoadError::invalidSize(file + "negative offset for " + key, 0, f.begin);
        case Kind::overflowsFile: {
            const int64_t n = static_cast<int64_t>(f.headerLength);
            // Tensor offsets count from the end of the header, so the byte reached is 8 + header
            // length + end: a header of 100 and an end of 400 reach 508. The comparison is
            // arranged so that the sum can't overflow; too large a value is reported as the 64-bit
            // maximum.
            const int64_t reach = f.end > kInt64Max - 8 - n ? kInt64Max : 8 + n + f.end;
            throw LoadError::invalidSize(file + "tensor " + key + " overflows file", f.fileSize, reach);
        }
        // These two kinds leave the switch for the general message below, so no failure gets out
        // of the handler without a LoadError.
        case Kind::malformedEntry:
        case Kind::shortOfShape:
            break;
        }
        throw LoadError::malformed(file + "malformed entry " + key);
    }
}

std::string readWhole(const fs::path& path) {
    return platform::system::readFile(path);
}

} // namespace

// Sizes appear only for invalidSize, as in "invalidSize(bos_emb, expected: 32, actual: 31)"; other
// kinds read like "fileNotFound(tokenizer.model)". The base class is initialised first, so the
// message is still whole when the text is built and is moved only afterwards.
LoadError::LoadError(Kind kind, std::string message, int64_t expected, int64_t actual)
    : std::runtime_error(std::string(caseName(kind)) + "(" + message +
                         (kind == Kind::invalidSize ? ", expected: " + std::to_string(expected) +
                                                          ", actual: " + std::to_string(actual)
                                                    : std::string()) +
                         ")"),
      kind_(kind), message_(std::move(message)), expected_(expected), actual_(actual) {}

LoadError LoadError::fileNotFound(std::string message) {
    return {Kind::fileNotFound, std::move(message), 0, 0};
}
LoadError LoadError::invalidSize(std::string message, int64_t expected, int64_t actual) {
    return {Kind::invalidSize, std::move(message), expected, actual};
}
LoadError LoadError::malformed(std::string message) {
    return {Kind::malformed, std::move(message), 0, 0};
}
LoadError LoadError::tokenizerLoadFailed(std::string message) {
    return {Kind::tokenizerLoadFailed, std::move(message), 0, 0};
}

PocketTtsConstantsBundle load(const fs::path& packFolder) {
    const fs::path folder = packFolder / "constants_bin";
    // Reads one table and lets the given predicate judge its size. Sizes are counted in floats,
    // not bytes: a bos_emb file of 124 bytes is reported as expected 32, actual 31.
    const auto table = [&](const char* stem, bool (*accepts)(int64_t), int64_t expected) {
        const fs::path path = folder / (std::string(stem) + ".bin");
        if (!fs::exists(path)) {
            throw LoadError::fileNotFound(stem);
        }
        const std::string bytes = readWhole(path);
        const auto count = static_cast<int64_t>(bytes.size() / 4);
        if (!accepts(count)) {
            throw LoadError::invalidSize(stem, expected, count);
        }
        return floats(bytes, static_cast<std::size_t>(count));
    };
    std::vector<float> bos = table(
        "bos_emb", [](int64_t count) { return count == 32; }, 32);
    // The table may have one or more rows, but each must be a full 1024 floats wide. The expected
    // value in the error is that row width, not a total: 2500 floats are reported as expected
    // 1024, actual 2500.
    std::vector<float> text = table(
        "text_embed_table", [](int64_t count) { return count > 0 && count % 1024 == 0; }, 1024);
    const fs::path tokenizerPath = folder / "tokenizer.model";
    if (!fs::exists(tokenizerPath)) {
        throw LoadError::fileNotFound("tokenizer.model");
    }
    const std::string model = readWhole(tokenizerPath);
    // The optional lets the tokenizer be built inside the try block and still be there for the
    // return. Only a parse error is reworded as tokenizerLoadFailed.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(std::as_bytes(std::span(model)));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.description());
    }
    logger().info("Loaded PocketTTS constants from " + packFolder.filename().string());
    return {std::move(bos), std::move(text), std::move(*tokenizer)};
}

// Collects the cache and offset tensors of each layer, checks that they form a complete and
// uniform set, then copies them out in layer order. The name serves only the error messages.
PocketTtsVoiceCacheSnapshot parseVoiceCacheSnapshot(std::string_view bytes, const std::string& name) {
    const auto tensors = parseSafetensors(bytes, name);
    constexpr std::string_view kPrefix = "transformer.layers.";
    // The pointers refer into tensors, which must stay alive and unchanged until the copying is
    // done. Numeric keys put layer 2 before layer 10, which the text order of the tensor names
    // would not.
    std::map<int64_t, const SafetensorsTensor*> caches;
    std::map<int64_t, const SafetensorsTensor*> offsets;
    for (const auto& [key, tensor] : tensors) {
        if (!key.starts_with(kPrefix)) {
            continue;
        }
        // "transformer.layers.3.self_attn/cache" leaves "3.self_attn/cache", which splits into
        // index 3 and role ".self_attn/cache". Names that don't fit this pattern are skipped
        // without an error. Spellings such as "03" and "3" give the same index, and the later key
        // replaces the earlier.
        const std::string_view rest = std::string_view(key).substr(kPrefix.size());
        const std::size_t dot = rest.find('.');
        if (dot == std::string_view::npos) {
            continue;
        }
        const auto index = parseInt64(rest.substr(0, dot));
        if (!index) {
            continue;
        }
        const std::string_view role = rest.substr(dot);
        if (role == ".self_attn/cache") {
            caches[*index] = &tensor;
        } else if (role == ".self_attn/offset") {
            offsets[*index] = &tensor;
        }
    }
    if (caches.empty()) {
        throw LoadError::invalidSize(name + ".safetensors: no transformer.layers.*.self_attn/cache entries",
                                     1, 0);
    }
    std::vector<int64_t> cacheIndices;
    std::vector<int64_t> offsetIndices;
    for (const auto& entry : caches) {
        cacheIndices.push_back(entry.first);
    }
    for (const auto& entry : offsets) {
        offsetIndices.push_back(entry.first);
    }
    // Both lists come from ordered maps, so they are equal exactly when the same layers have a
    // cache and an offset.
    if (cacheIndices != offsetIndices) {
        throw LoadError::malformed(name + ".safetensors: cache/offset layer indices differ (caches: " +
                                   listText(cacheIndices) + ", offsets: " + listText(offsetIndices) + ")");
    }
    // Indices must run 0, 1, 2 and so on. With 0, 1, 3 the loop stops at position 2 and reports
    // expected 2, actual 3; a negative index already fails at position 0. The lookups by position
    // further down depend on this.
    for (std::size_t d = 0; d < cacheIndices.size(); ++d) {
        if (cacheIndices[d] != static_cast<int64_t>(d)) {
            throw LoadError::invalidSize(name + ".safetensors: layer indices not contiguous (gap at " +
                                             std::to_string(d) + ")",
                                         static_cast<int64_t>(d), cacheIndices[d]);
        }
    }
    // Layer 0 is sure to exist here, because the list is not empty and starts at 0. Its shape must
    // be 2 × 1 × length × 16 × 64, and only the length is free.
    const std::vector<int64_t>& shape0 = caches.at(0)->shape;
    if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[3] != 16 || shape0[4] != 64) {
        throw LoadError::malformed(name + ".safetensors: unexpected cache shape " + listText(shape0));
    }
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = shape0[2];
    for (std::size_t i = 0; i < cacheIndices.size(); ++i) {
        const SafetensorsTensor& cache = *caches.at(static_cast<int64_t>(i));
        const SafetensorsTensor& offset = *offsets.at(static_cast<int64_t>(i));
        const std::string layer = std::to_string(i);
        // One cacheSeqLen stands for the whole snapshot, so every layer must have the shape of
        // layer 0.
        if (cache.shape != shape0) {
            throw LoadError::malformed(name + ".safetensors: cache shape mismatch at layer " + layer + " (" +
                                       listText(cache.shape) + " vs " + listText(shape0) + ")");
        }
        // The type is checked before the raw bytes are copied as floats below; another type would
        // give meaningless numbers.
        if (cache.dtype != "F32") {
            throw LoadError::malformed(name + ".safetensors: layer " + layer + " cache dtype " + cache.dtype +
                                       " (want F32)");
        }
        if (offset.dtype != "I64" || offset.shape != std::vector<int64_t>{1}) {
            throw LoadError::malformed(name + ".safetensors: layer " + layer +
                                       " offset shape/dtype unexpected (" + listText(offset.shape) + ", " +
                                       offset.dtype + ")");
        }
        // The offset is read as 8 bytes, which the tensor must hold.
        if (offset.byteCount() < 8) {
            throw LoadError::invalidSize(name + ".safetensors: layer " + layer +
                                             " offset holds fewer than 8 bytes",
                                         8, offset.byteCount());
        }
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        // byteOffset is used from the start of the file, not from the end of the header. The
        // values are copied, so the snapshot doesn't depend on the input bytes afterwards.
        entry.cache = floats(bytes.substr(static_cast<std::size_t>(cache.byteOffset)),
                             static_cast<std::size_t>(cache.byteCount() / 4));
        // The offset may sit at any byte position, so it is copied rather than read through an
        // int64_t pointer.
        std::memcpy(&entry.offset, bytes.data() + offset.byteOffset, sizeof(int64_t));
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

// Keeps letters, numbers and underscores, judging each character by its first scalar, so a letter
// keeps the combining marks attached to it. "my-voice 2" becomes "myvoice2" and "../alba" becomes
// "alba". Different names can therefore lead to the same file, and a name made up only of other
// signs comes out empty.
std::string sanitizedVoiceName(std::string_view name) {
    std::string sanitized;
    for (const auto& character : platform::text::characters(name)) {
        const auto scalar = platform::text::firstScalar(character);
        if (character == "_" ||
            (scalar && (platform::text::isLetter(*scalar) || platform::text::isNumber(*scalar)))) {
            sanitized += character;
        }
    }
    return sanitized;
}

PocketTtsVoiceData loadVoice(std::string_view name, const fs::path& packFolder) {
    const std::string sanitized = sanitizedVoiceName(name);
    // With nothing left of the name there is no file to look for, so the error quotes the name as
    // it was given.
    if (sanitized.empty()) {
        throw LoadError::fileNotFound("invalid voice name: " + std::string(name));
    }
    const fs::path path = packFolder / "constants_bin" / (sanitized + ".safetensors");
    if (!fs::exists(path)) {
        throw LoadError::fileNotFound(sanitized + ".safetensors");
    }
    PocketTtsVoiceData voice;
    // The file's text is a temporary that lasts until this statement ends, which is enough because
    // the parser copies what it keeps. The cleaned name, not the requested one, appears in parse
    // errors.
    voice.cacheSnapshot = parseVoiceCacheSnapshot(readWhole(path), sanitized);
    logger().info("Loaded PocketTTS voice '" + sanitized + "' from safetensors (" +
                  std::to_string(voice.cacheSnapshot->layers.size()) +
                  " layers, seq=" + std::to_string(voice.cacheSnapshot->cacheSeqLen) + ")");
    return voice;
}

} // namespace corvandeli::PocketTtsConstantsLoader
