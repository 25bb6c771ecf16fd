/*
 * Writes the model folder for the offline diarizer: four programs and one JSON file of parameters.
 * Segmentation and filterbank both start from the same band log energies of the audio; the
 * embedding program takes the filterbank output together with per-frame weights, and its 256
 * values are what the rho projection expects. The tensor names and shapes have to agree along that
 * path. The psi values are indexed by rho dimension, so they depend on the row order of the
 * projection.
 */
#include "audio/testing/OfflineDiarizerFixtureModels.hpp"

#include "audio/testing/VoiceBandProgram.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/system/Base64.hpp"
#include "platform/system/Files.hpp"

#include <string>
#include <vector>

namespace corvandeli::testing {

namespace {

using platform::ml::MLMultiArrayDataType;
using platform::ml::testing::ModelBuilder;

constexpr int64_t kFrameSamples = kFixtureWindowSamples / kFixtureFrames; // 640: 40 ms at 16 kHz

void writeSegmentation(const std::filesystem::path& folder) {
    ModelBuilder b;
    b.input({.name = "audio",
             .shape = {1, 1, kFixtureWindowSamples},
             .ranges = {{1, 32}, {1, 1}, {kFixtureWindowSamples, kFixtureWindowSamples}}})
        .output({.name = "log_probs", .shape = {1, kFixtureFrames, 7}});
    // The "?" leaves the batch size open in the program text, to match the range of 1 to 32
    // declared for the input.
    detail::bandLogEnergies(b, "?", kFixtureFrames, kFrameSamples, "audio");
    detail::voiceClassScores(b, "?", kFixtureFrames, 9, "log_probs");
    b.write(folder / "Segmentation.mlmodelc");
}

void writeFbank(const std::filesystem::path& folder) {
    ModelBuilder b;
    b.input({.name = "audio", .shape = {1, 1, kFixtureWindowSamples}})
        .output({.name = "fbank_features", .shape = {1, kFixtureFrames, 3}});
    detail::bandLogEnergies(b, "1", kFixtureFrames, kFrameSamples, "audio");
    // The identity gives the energies the declared output name. The shape is spelled out in the
    // text, so a change of kFixtureFrames must be made here too.
    b.statement("tensor<fp32, [1, 250, 3]> fbank_features = identity(x = log_energies)[name = " +
                b.str("fbank_features") + "];");
    b.write(folder / "FBank.mlmodelc");
}

void writeEmbedding(const std::filesystem::path& folder) {
    ModelBuilder b;
    b.input({.name = "fbank_features", .shape = {1, kFixtureFrames, 3}})
        .input({.name = "weights", .shape = {1, kFixtureFrames}})
        .output({.name = "embedding", .shape = {1, 256}});
    detail::voiceEmbedding(b, kFixtureFrames, "fbank_features", "weights");
    b.write(folder / "Embedding.mlmodelc");
}

void writePldaRho(const std::filesystem::path& folder) {
    ModelBuilder b;
    b.input({.name = "embeddings", .shape = {1, 256}, .ranges = {{1, 32}, {256, 256}}})
        .output({.name = "rho", .shape = {1, 128}});
    // Rows: the first 128 Hadamard rows, orthonormal, scaled so rho vectors have norms of a few units.
    std::vector<double> weight(128 * 256);
    // Hadamard entries are 1 or -1, so a row of 256 has norm 16. Dividing by 16 makes it a unit
    // vector and the factor 2 sets its norm to 2: each weight is 0.125 or -0.125, and a unit
    // embedding gives a rho of norm 2 at most.
    for (int64_t row = 0; row < 128; ++row) {
        for (int64_t j = 0; j < 256; ++j)
            weight[static_cast<std::size_t>(row * 256 + j)] = 2.0 * detail::hadamard(row, j) / 16.0;
    }
    b.constant("rho_weight", "fp32", {128, 256}, weight)
        .statement("tensor<fp32, [?, 128]> rho = linear(weight = rho_weight, x = embeddings)[name = " +
                   b.str("rho") + "];");
    b.write(folder / "PldaRho.mlmodelc");
}

void writePldaParameters(const std::filesystem::path& folder) {
    // Between-speaker variance where the embeddings carry the voices (Hadamard rows 1 to 16), next
    // to none elsewhere, as a trained PLDA's leading dimensions do.
    std::vector<float> psi(128, 0.01f);
    // Row d of the rho weight is Hadamard row d, so the index here is the same as there. Dimension
    // 0, the constant row, keeps the small variance.
    for (std::size_t d = 1; d <= 16; ++d) psi[d] = 10.0f;
    // This is a view of psi's memory, not a copy, so psi must stay alive and unchanged until it is
    // encoded. The text carries the raw 4-byte floats, 512 bytes in all.
    const auto bytes = std::as_bytes(std::span<const float>(psi));
    const std::string text =
        std::string(
            "{\"tensors\": {\"psi\": {\"shape\": [128], \"dtype\": \"float32\", \"data_base64\": \"") +
        platform::system::base64Encode(bytes) + "\"}}}";
    platform::system::writeFileAtomically(folder / "plda-parameters.json", text);
}

} // namespace

// The folder has to exist before the first write. The five writers share no state, so their order
// does not matter.
void writeOfflineDiarizerFixtureModels(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    writeSegmentation(directory);
    writeFbank(directory);
    writeEmbedding(directory);
    writePldaRho(directory);
    writePldaParameters(directory);
}

} // namespace corvandeli::testing
