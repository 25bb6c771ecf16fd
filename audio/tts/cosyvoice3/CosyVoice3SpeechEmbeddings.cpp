/*
 * Looks up a token's row in a half-precision table and hands it out as float32. The constructor
 * checks the table's name, type, rank and width once, so a lookup has only the id and the target
 * array left to check. embedding allocates an array and leaves the work to writeEmbedding.
 */
#include "audio/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.hpp"

#include <cstring>
#include <string>

#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"
#include "platform/ml/Float16.hpp"

namespace corvandeli {

CosyVoice3SpeechEmbeddings::CosyVoice3SpeechEmbeddings(const std::filesystem::path& url) : file_(url) {
    if (!file_.contains("speech_embedding")) throw CosyVoice3Error::embeddingTableMissing("speech_embedding");
    const auto& info = file_.info("speech_embedding");
    // The rank is tested here because shape[0] and shape[1] are read below.
    if (info.dtype != SafetensorsFile::DType::f16 || info.shape.size() != 2)
        throw CosyVoice3Error::invalidShape("speech_embedding expects [vocab, 896] fp16, got shape=" +
                                            SafetensorsFile::shapeText(info.shape) +
                                            " dtype=" + std::string(SafetensorsFile::toRaw(info.dtype)));
    tableBytes_ = file_.bytes("speech_embedding");
    numTokens_ = info.shape[0];
    embedDim_ = info.shape[1];
    // Two bytes per value: 896 values make a row of 1792 bytes, so token 10 starts at byte 17920.
    rowByteSize_ = 2 * embedDim_;
    if (embedDim_ != CosyVoice3Constants::embedDim)
        throw CosyVoice3Error::invalidShape("speech_embedding dim=" + std::to_string(embedDim_) +
                                            " does not match CosyVoice3 embedDim=896");
}

void CosyVoice3SpeechEmbeddings::writeEmbedding(int32_t token,
                                                const platform::ml::MLMultiArray& array) const {
    if (token < 0 || token >= numTokens_)
        throw CosyVoice3Error::invalidShape("speech token id " + std::to_string(token) +
                                            " out of range [0, " + std::to_string(numTokens_) + ")");
    const int64_t d = array.strides().empty() ? 1 : array.strides().back();
    // The last element written must lie inside the array's storage.
    const int64_t furthest = array.count() == 0 ? -1 : array.storageOffsetOfLinear(array.count() - 1);
    // For a packed [1, 1, 896] array d is 1 and furthest is 895, so 895 * 1 just fits; with 895
    // elements furthest is 894 and the array is refused. An empty array gives -1 and is refused
    // too.
    if (array.dataType() != platform::ml::MLMultiArrayDataType::float32 || (embedDim_ - 1) * d > furthest)
        throw CosyVoice3Error::invalidShape("speech embedding row of " + std::to_string(embedDim_) +
                                            " values does not fit an array of shape " +
                                            SafetensorsFile::shapeText(array.shape()));
    float* out = array.data<float>();
    const std::byte* row =
        tableBytes_.data() + static_cast<std::size_t>(token) * static_cast<std::size_t>(rowByteSize_);
    for (int64_t i = 0; i < embedDim_; ++i) {
        std::uint16_t bits = 0;
        // Copying the two bytes puts no alignment demand on the row's address.
        std::memcpy(&bits, row + 2 * i, 2);
        out[i * d] = platform::ml::halfBitsToFloat(bits);
    }
}

platform::ml::MLMultiArray CosyVoice3SpeechEmbeddings::embedding(int32_t token) const {
    platform::ml::MLMultiArray array({1, 1, embedDim_}, platform::ml::MLMultiArrayDataType::float32);
    writeEmbedding(token, array);
    return array;
}

} // namespace corvandeli
