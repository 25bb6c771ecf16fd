/*
 * Builds the constants bundle from one folder: the configuration is read and validated first, then
 * come the speaker tables, the codebook tables and the end-of-text id. The order matters because
 * the configuration supplies the dimensions that each table is checked against. A failure in the
 * configuration or a table leaves as an exception, so the caller gets a complete bundle or none.
 * The end-of-text lookup instead turns its failures into 0.
 */
#include "audio/tts/magpie/MagpieConstantsLoader.hpp"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/magpie/MagpieConstants.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/NpyReader.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::MagpieConstantsLoader {

namespace fs = std::filesystem;
namespace Files = MagpieConstants::Files;

namespace {

const AppLogger& logger() {
    static const AppLogger instance("MagpieConstantsLoader");
    return instance;
}

std::optional<int32_t> int32Value(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // A float such as 2.0 is not an integer here, so it counts as absent, just like a string.
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    // The JSON library keeps large non-negative integers as unsigned. Read as int64_t,
    // 18446744073709551615 would wrap to -1 and pass the range test below.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        return static_cast<int32_t>(value);
    }
    const auto value = it->get<int64_t>();
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// The mapping is a local that must stay open while the parser reads its bytes; only the parsed
// vector leaves the function.
std::vector<float> readTable(const fs::path& folder, const std::string& name, int64_t rows, int64_t columns) {
    const auto path = folder / name;
    if (!fs::exists(path)) throw MagpieError::modelFileNotFound(name);
    const auto file = platform::system::MappedFile::open(path);
    auto array = NpyReader::parse(file.bytes(), name);
    // The returned vector carries no shape, so this is the last point where a 2 x 4 table can be
    // told from a 4 x 2 one; both hold 8 floats.
    array.requireShape({rows, columns}, name);
    return std::move(array.data);
}

} // namespace

MagpieModelConfig loadConfig(const fs::path& folder) {
    const auto path = folder / Files::constantsJson;
    if (!fs::exists(path)) {
        logger().warning("constants.json missing; falling back to built-in defaults");
        return MagpieModelConfig::builtInDefaults();
    }
    nlohmann::json object;
    try {
        const std::string text = platform::system::readFile(path);
        // Runs on the raw text, before the parser builds a tree from it. The throw lands in the
        // catch below and becomes invalidConstants too.
        if (jsonNestsTooDeep(text)) throw std::runtime_error(jsonNestingReason());
        object = nlohmann::json::parse(text);
    } catch (const std::exception& error) {
        throw MagpieError::invalidConstants(std::string(Files::constantsJson) + ": " + error.what());
    }
    // Outside the try block, so an error raised here keeps its own wording and does not get the
    // file name prefixed twice.
    return MagpieModelConfig::fromJson(object, Files::constantsJson);
}

int32_t loadTextEosId(const fs::path& folder) noexcept {
    try {
        const auto path = folder / Files::tokenizerMetadata;
        if (!fs::exists(path)) return 0;
        const std::string text = platform::system::readFile(path);
        if (jsonNestsTooDeep(text)) return 0;
        const auto object = nlohmann::json::parse(text);
        if (!object.is_object()) return 0;
        // A key that is present but unusable falls through to the next one: 4294967296 does not
        // fit 32 bits, so "text_eos_id" is tried.
        if (const auto id = int32Value(object, "eos_token_id")) return *id;
        if (const auto id = int32Value(object, "text_eos_id")) return *id;
    } catch (const std::exception&) {
        // An unreadable or malformed file means no id.
    }
    return 0;
}

MagpieConstantsBundle load(const fs::path& folder) {
    MagpieConstantsBundle bundle;
    bundle.config = loadConfig(folder);
    const auto& config = bundle.config;
    // Must precede the loops, which take their counts and shapes from these values.
    config.validate();
    // The speaker count is a compile-time constant, whereas the codebook count below comes from
    // the configuration and may be 0.
    for (int64_t i = 0; i < MagpieConstants::numSpeakers; ++i) {
        bundle.speakerEmbeddings.push_back(
            readTable(folder, Files::speakerEmbedding(i), config.speakerContextLength, config.dModel));
    }
    for (int64_t i = 0; i < config.numCodebooks; ++i) {
        bundle.audioEmbeddings.push_back(
            readTable(folder, Files::audioEmbedding(i), config.numCodesPerCodebook, config.dModel));
    }
    bundle.textEosId = loadTextEosId(folder);
    logger().info("Loaded Magpie constants: " + std::to_string(bundle.speakerEmbeddings.size()) +
                  " speakers × " + std::to_string(config.speakerContextLength) + "×" +
                  std::to_string(config.dModel) + ", " + std::to_string(bundle.audioEmbeddings.size()) +
                  " codebooks × " + std::to_string(config.numCodesPerCodebook) + "×" +
                  std::to_string(config.dModel) + ", textEosId=" + std::to_string(bundle.textEosId));
    return bundle;
}

} // namespace corvandeli::MagpieConstantsLoader
