/*
 * Fills a MagpieLocalTransformerWeights from a folder of arrays, checking each shape before its
 * values are used. load() validates the configuration, then the folder, then reads file by file;
 * the first failure throws, so a partly filled result is not returned. The layer width,
 * feed-forward width and position count are compile-time constants, while the input width and
 * codebook sizes come from the configuration. Once the flat vectors are returned, the dimension
 * fields are the only record of how to index them.
 */
#include "audio/tts/magpie/MagpieLocalTransformerLoader.hpp"

#include <algorithm>
#include <string>

#include "audio/foundation/common/AppLogger.hpp"
#include "audio/tts/magpie/MagpieConstants.hpp"
#include "audio/tts/magpie/MagpieError.hpp"
#include "audio/tts/magpie/NpyReader.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli::MagpieLocalTransformerLoader {

namespace fs = std::filesystem;
namespace LT = MagpieConstants::Files::LocalTransformer;

namespace {

const AppLogger& logger() {
    // A function-local static is built on first use, with initialization that is safe across
    // threads.
    static const AppLogger instance("MagpieLocalTransformerLoader");
    return instance;
}

NpyReader::Array read(std::string_view fileName, const fs::path& folder) {
    const auto path = folder / fileName;
    // Checked before mapping so that a missing file is reported by its path relative to the
    // constants folder.
    if (!fs::exists(path)) {
        throw MagpieError::modelFileNotFound(std::string(LT::directory) + "/" + std::string(fileName));
    }
    // The mapping is a local and ends with this function, so the array returned must own its
    // values.
    const auto file = platform::system::MappedFile::open(path);
    return NpyReader::parse(file.bytes(), path.filename().string());
}

std::vector<float> readShaped(std::string_view fileName, const fs::path& folder,
                              std::initializer_list<int64_t> shape) {
    auto array = read(fileName, folder);
    array.requireShape(shape, fileName);
    return std::move(array.data);
}

} // namespace

std::vector<float> loadEitherShape(std::string_view fileName, const fs::path& folder,
                                   std::span<const int64_t> first, std::span<const int64_t> second) {
    auto array = read(fileName, folder);
    const auto matches = [&](std::span<const int64_t> shape) {
        // The number of dimensions counts as well as their sizes: [4, 2] and [4, 2, 1] are
        // different shapes here.
        return std::ranges::equal(array.shape, shape);
    };
    if (!matches(first) && !matches(second)) {
        throw MagpieError::invalidNpyFile(std::string(fileName), "expected shape " +
                                                                     NpyReader::shapeText(first) + " or " +
                                                                     NpyReader::shapeText(second) + ", got " +
                                                                     NpyReader::shapeText(array.shape));
    }
    return std::move(array.data);
}

MagpieLocalTransformerWeights load(const fs::path& constantsDirectory, const MagpieModelConfig& config) {
    config.validate();
    const auto folder = constantsDirectory / LT::directory;
    // Reported once as the folder, rather than as whichever file would have been read first.
    if (!fs::is_directory(folder)) throw MagpieError::modelFileNotFound(std::string(LT::directory));

    constexpr int64_t d = MagpieConstants::localTransformerDim;
    constexpr int64_t ffn = MagpieConstants::localTransformerFfnDim;
    constexpr int64_t positions = MagpieConstants::localTransformerMaxPositions;
    MagpieLocalTransformerWeights w;
    w.inProjWeight = readShaped(LT::inProjWeight, folder, {d, config.dModel});
    w.inProjBias = readShaped(LT::inProjBias, folder, {d});
    w.posEmbedding = readShaped(LT::posEmb, folder, {positions, d});
    w.norm1Weight = readShaped(LT::norm1Weight, folder, {d});
    w.norm2Weight = readShaped(LT::norm2Weight, folder, {d});
    w.saQkvWeight = readShaped(LT::saQkvWeight, folder, {3 * d, d});
    w.saOWeight = readShaped(LT::saOWeight, folder, {d, d});
    // A feed-forward weight may carry a trailing kernel dimension of 1. It adds no values and
    // moves none in row-major order: with d = 2 and ffn = 4 both shapes describe the same 8
    // values. The caller can therefore treat the data as [out, in] either way.
    const int64_t conv1[] = {ffn, d}, conv1Kernel[] = {ffn, d, 1};
    const int64_t conv2[] = {d, ffn}, conv2Kernel[] = {d, ffn, 1};
    w.ffnConv1Weight = loadEitherShape(LT::ffnConv1Weight, folder, conv1, conv1Kernel);
    w.ffnConv2Weight = loadEitherShape(LT::ffnConv2Weight, folder, conv2, conv2Kernel);
    // Both vectors grow together, so index i holds the weight and bias that codebookLogits() picks
    // for codebook i.
    for (int64_t i = 0; i < config.numCodebooks; ++i) {
        w.outProjWeights.push_back(readShaped(LT::outProjWeight(i), folder, {config.numCodesPerCodebook, d}));
        w.outProjBiases.push_back(readShaped(LT::outProjBias(i), folder, {config.numCodesPerCodebook}));
    }
    logger().info("Loaded local transformer weights: localDim=" + std::to_string(d) +
                  ", ffnDim=" + std::to_string(ffn) + ", maxPositions=" + std::to_string(positions) +
                  ", codebooks=" + std::to_string(config.numCodebooks));
    // These replace the struct's defaults and must equal the shapes checked above, because the
    // transformer passes them as matrix sizes without comparing them with the vectors.
    w.localDim = d;
    w.dModel = config.dModel;
    w.ffnDim = ffn;
    w.maxPositions = positions;
    w.numCodebooks = config.numCodebooks;
    w.numCodesPerCodebook = config.numCodesPerCodebook;
    return w;
}

} // namespace corvandeli::MagpieLocalTransformerLoader
