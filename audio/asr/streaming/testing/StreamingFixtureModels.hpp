#pragma once

// Model sets of the two cache-aware streaming engines, small enough to run through the
// interpreter quickly and built so that the answer is known: each of the four tones of the
// batch recognizer's fixtures (500, 1000, 2000, 3500 Hz) is a word ("alpha" ... "delta", ids
// 100 ... 103), and silence after a word ends the utterance.
//
// End-of-utterance set ("streaming_encoder", "decoder", "joint_decision", "vocab.json"):
// - Encoder: the 128-band log-mel features of the window, averaged over runs of frames into
//   `validOutputLen` encoder frames of eight values: value i is the level of the band that word
//   i's tone lights up most, value 4 + i the highest level of that band in the window. "new_pre_cache" is the
//   window's last feature frames and "new_cache_last_channel_len" the input plus 1 (a count of windows); the
//   channel and time caches are not returned, so the engine keeps them.
// - Decoder: a one-hot embedding of the last token ("decoder" [1, 4, 1]); "h_out" is "h_in",
//   "c_out" is "c_in" plus 1, so the cell state counts the tokens adopted.
// - Joint: a word whose tone is present and that is not the last token; the end-of-utterance
//   id 1024 after a word in a window without any tone; the blank 1026 otherwise.
//
// Nemotron set ("metadata.json", "preprocessor", "encoder/encoder_int8", "decoder", "joint",
// "tokenizer.json"): 560-ms chunks of 56 feature frames, 2 carried frames, blank 1024.
// - Preprocessor: per 10-ms frame the log energy at each tone's frequency ("mel" [1, 4, 56]).
// - Encoder: the new frames (after the carried ones) averaged in runs of eight into seven 80-ms
//   frames ("encoded" [1, 4, 7]); the channel and time caches are passed through, "cache_len_out"
//   is "cache_len" plus 1.
// - Decoder (two layers of 4) and joint as above, without the end-of-utterance token:
//   "logits" [1, 1, 1, 1025].

#include "audio/asr/streaming/StreamingChunkSize.hpp"
#include "platform/audio/AudioPCMBuffer.hpp"
#include "platform/ml/MLModel.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace corvandeli::testing {

inline constexpr int64_t kStreamingFixtureNemotronChunkSamples = 8960;

// Writes the end-of-utterance set of `size` into `modelFolder` (created when missing).
void writeEouFixtureModels(const std::filesystem::path& modelFolder, StreamingChunkSize size);
// Writes the Nemotron set into `modelFolder` (created when missing).
void writeNemotronFixtureModels(const std::filesystem::path& modelFolder);

// `samples` as one 16 kHz mono buffer, as capture hands it to the engines.
[[nodiscard]] platform::audio::AudioPCMBuffer monoBuffer(std::span<const float> samples);
// `model` behind a double that throws std::runtime_error("prediction failed") on each call
// (counted from 0) for which `fails` is true, and passes the others on to `model`.
[[nodiscard]] std::shared_ptr<const platform::ml::MLModel>
failingOn(std::shared_ptr<const platform::ml::MLModel> model, std::function<bool(int64_t call)> fails);

} // namespace corvandeli::testing
