/*
 * Holds compile-time numbers and file names only; the few functions declared here build names that
 * contain an index. Several values depend on one another, such as the head sizes and the code
 * ranges, but nothing in the header enforces this, so related values have to be changed together.
 */
#pragma once

// Fixed values of the Magpie engine and the names of its model folder's entries. The model-shape
// values equal MagpieModelConfig's built-in defaults.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvandeli::MagpieConstants {

inline constexpr int64_t sampleRate = 22050;
// At 22050 samples per second a frame of 1024 samples lasts about 46.4 ms, so the 256 frames of
// nanocodecMaxFrames cover 262,144 samples, about 11.9 seconds.
inline constexpr int64_t nanocodecSamplesPerFrame = 1024;
inline constexpr float peakNormalizationTarget = 0.9f;
inline constexpr int64_t dModel = 768;
inline constexpr int64_t numDecoderLayers = 12;
inline constexpr int64_t numHeads = 12;
// Equals dModel / numHeads, 768 / 12 = 64; changing one of the three requires adjusting another.
inline constexpr int64_t headDim = 64;
inline constexpr int64_t maxCacheLength = 512;
inline constexpr int64_t maxTextLength = 256;
inline constexpr int64_t numCodebooks = 8;
// Codes run from 0 to 2023. The top eight, 2016 to 2023, are the special ones named below, which
// leaves 0 to 2015 for ordinary audio codes.
inline constexpr int64_t numCodesPerCodebook = 2024;
inline constexpr int64_t nanocodecMaxFrames = 256;
inline constexpr int32_t audioBosId = 2016;
// The one special code left out of forbiddenAudioTokenIds; if it were listed there, the sampler
// could never draw the end.
inline constexpr int32_t audioEosId = 2017;
inline constexpr int64_t speakerContextLength = 110;
inline constexpr int64_t numSpeakers = 5;
inline constexpr int64_t localTransformerDim = 256;
inline constexpr int64_t localTransformerFfnDim = 1024;
inline constexpr int64_t localTransformerMaxPositions = 10;
inline constexpr int64_t defaultMaxSteps = 500;
inline constexpr int64_t defaultMinFrames = 4;
inline constexpr float defaultTemperature = 0.6f;
inline constexpr int64_t defaultTopK = 80;
inline constexpr float defaultCfgScale = 1.0f;
// Special codes the sampler never draws; the end code is masked separately, and only while the
// end is forbidden.
inline constexpr std::array<int32_t, 7> forbiddenAudioTokenIds = {2016, 2018, 2019, 2020, 2021, 2022, 2023};
inline constexpr std::string_view repoId = "Quillandrovane/magpie-tts-multilingual-357m-coreml";

namespace Files {
// The ".mlmodelc" entries are compiled Core ML models, which are directories on disk, so a check
// for a regular file would not find them.
inline constexpr std::string_view textEncoder = "text_encoder.mlmodelc";
inline constexpr std::string_view decoderPrefill = "decoder_prefill.mlmodelc";
inline constexpr std::string_view decoderStep = "decoder_step.mlmodelc";
inline constexpr std::string_view nanocodecDecoder = "nanocodec_decoder.mlmodelc";
inline constexpr std::string_view constantsDirectory = "constants";
inline constexpr std::string_view constantsJson = "constants.json";
inline constexpr std::string_view tokenizerMetadata = "tokenizer_metadata.json";
inline constexpr std::string_view tokenizerDirectory = "tokenizer";
// "speaker_<index>.npy", "audio_embedding_<index>.npy".
[[nodiscard]] std::string speakerEmbedding(int64_t index);
[[nodiscard]] std::string audioEmbedding(int64_t index);

namespace LocalTransformer {
inline constexpr std::string_view directory = "local_transformer";
// These are bare file names without the directory above, so a path has to be put together from
// both.
inline constexpr std::string_view inProjWeight = "in_proj_weight.npy";
inline constexpr std::string_view inProjBias = "in_proj_bias.npy";
inline constexpr std::string_view posEmb = "pos_emb.npy";
inline constexpr std::string_view norm1Weight = "norm1_weight.npy";
inline constexpr std::string_view norm2Weight = "norm2_weight.npy";
inline constexpr std::string_view saQkvWeight = "sa_qkv_weight.npy";
inline constexpr std::string_view saOWeight = "sa_o_weight.npy";
inline constexpr std::string_view ffnConv1Weight = "ffn_conv1_weight.npy";
inline constexpr std::string_view ffnConv2Weight = "ffn_conv2_weight.npy";
// "out_proj_<index>_weight.npy", "out_proj_<index>_bias.npy".
[[nodiscard]] std::string outProjWeight(int64_t index);
[[nodiscard]] std::string outProjBias(int64_t index);
} // namespace LocalTransformer
} // namespace Files

} // namespace corvandeli::MagpieConstants
