/*
 * Builds the names of the numbered array files, writing the index in plain decimal without
 * padding: index 0 gives "speaker_0.npy" and index 12 gives "out_proj_12_weight.npy" with its
 * partner "out_proj_12_bias.npy".
 */
#include "audio/tts/magpie/MagpieConstants.hpp"

namespace corvandeli::MagpieConstants {

std::string Files::speakerEmbedding(int64_t index) {
    return "speaker_" + std::to_string(index) + ".npy";
}
std::string Files::audioEmbedding(int64_t index) {
    return "audio_embedding_" + std::to_string(index) + ".npy";
}
std::string Files::LocalTransformer::outProjWeight(int64_t index) {
    return "out_proj_" + std::to_string(index) + "_weight.npy";
}
std::string Files::LocalTransformer::outProjBias(int64_t index) {
    return "out_proj_" + std::to_string(index) + "_bias.npy";
}

} // namespace corvandeli::MagpieConstants
