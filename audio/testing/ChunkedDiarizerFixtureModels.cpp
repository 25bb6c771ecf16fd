/*
 * Builds the two small models as program text and writes them as model folders. Both cut the audio
 * to whole frames and compute band energies per frame with the same helper; one turns them into
 * class scores per frame, the other into a single masked embedding. The steps are linked by
 * statement names such as "framed", so a name has to be the same where it is defined and where it
 * is read.
 */
#include "audio/testing/ChunkedDiarizerFixtureModels.hpp"

#include "audio/testing/FixtureProgramText.hpp"
#include "audio/testing/VoiceBandProgram.hpp"
#include "platform/ml/testing/ModelBuilder.hpp"

namespace corvandeli::testing {

namespace {

using platform::ml::testing::ModelBuilder;

constexpr int64_t kInputSamples = 160000;
// The whole frames of the input; the last 970 samples belong to no frame.
constexpr int64_t kFramedSamples = kChunkedFixtureFrames * kChunkedFixtureFrameSamples;

void writeSegmentation(const std::filesystem::path& folder) {
    ModelBuilder b;
    b.input({.name = "audio", .shape = {1, 1, kInputSamples}})
        .output({.name = "segments", .shape = {1, kChunkedFixtureFrames, 7}});
    detail::ProgramText p(b);
    // Frames are cut by equal division, so the length must be a multiple of 270: 589 x 270 =
    // 159030 of the 160000 samples are kept. The end index is exclusive.
    p.op("fp32", {1, 1, kFramedSamples}, "framed",
         "slice_by_index(begin = " + p.ints({0, 0, 0}) + ", end = " + p.ints({1, 1, kFramedSamples}) +
             ", x = audio)");
    detail::bandLogEnergies(b, "1", kChunkedFixtureFrames, kChunkedFixtureFrameSamples, "framed");
    detail::voiceClassScores(b, "1", kChunkedFixtureFrames, kChunkedFixtureSmoothingFrames, "segments");
    b.write(folder / "pyannote_segmentation.mlmodelc");
}

void writeEmbedding(const std::filesystem::path& folder) {
    ModelBuilder b;
    b.input({.name = "waveform", .shape = {3, kInputSamples}})
        .input({.name = "mask", .shape = {3, kChunkedFixtureFrames}})
        .output({.name = "embedding", .shape = {1, 256}});
    detail::ProgramText p(b);
    // Taking rows 0 up to 1 keeps the first of the three waveforms; the other two rows have no
    // effect on the embedding.
    p.op("fp32", {1, kFramedSamples}, "framed",
         "slice_by_index(begin = " + p.ints({0, 0}) + ", end = " + p.ints({1, kFramedSamples}) +
             ", x = waveform)");
    // The mask is cut to the same first row, leaving one weight for each of the 589 frames, in
    // step with the energies it weights.
    p.op("fp32", {1, kChunkedFixtureFrames}, "first_mask",
         "slice_by_index(begin = " + p.ints({0, 0}) + ", end = " + p.ints({1, kChunkedFixtureFrames}) +
             ", x = mask)");
    detail::bandLogEnergies(b, "1", kChunkedFixtureFrames, kChunkedFixtureFrameSamples, "framed");
    detail::voiceEmbedding(b, kChunkedFixtureFrames, "log_energies", "first_mask");
    b.write(folder / "wespeaker_v2.mlmodelc");
}

} // namespace

// Folders that already exist are accepted, so this may be called on a directory that is in use.
void writeChunkedDiarizerFixtureModels(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    writeSegmentation(directory);
    writeEmbedding(directory);
}

} // namespace corvandeli::testing
