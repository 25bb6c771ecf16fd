/*
 * Reads rows from the two embedding tables and lays them out as the language model's input
 * sequence. The constructor checks both tables and keeps views of their bytes, so the row writers
 * only have to check the id. embedSequence() allocates the array and fills it row by row through
 * those writers, following the array's own strides.
 */
#include "audio/tts/cosyvoice3/CosyVoice3TextEmbeddings.hpp"

#include <cstring>
#include <string>

#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"

namespace corvandeli {
namespace {

// Checks the element type and the rank only; the constructor checks the width. copyRow() relies on
// the type, as it counts 4 bytes a value.
void checkTable(const SafetensorsFile& file, const std::string& name) {
    const auto& info = file.info(name);
    if (info.dtype != SafetensorsFile::DType::f32 || info.shape.size() != 2)
        throw CosyVoice3Error::invalidShape(
            name + " expects [vocab, 896] fp32, got shape=" + SafetensorsFile::shapeText(info.shape) +
            " dtype=" + std::string(SafetensorsFile::toRaw(info.dtype)));
}

void copyRow(std::span<const std::byte> table, int64_t vocab, int64_t dim, const char* what, int32_t id,
             float* destination, int64_t stride) {
    // Must come before the offset is computed: a negative id cast to size_t would become a huge
    // one.
    if (id < 0 || id >= vocab)
        throw CosyVoice3Error::invalidShape(std::string(what) + " token id " + std::to_string(id) +
                                            " out of range [0, " + std::to_string(vocab) + ")");
    // Rows are packed one after another, so with a width of 896 row 2 starts at byte 2 * 896 * 4 =
    // 7168.
    const std::byte* row = table.data() + static_cast<std::size_t>(id) * static_cast<std::size_t>(dim) * 4;
    if (stride == 1) {
        std::memcpy(destination, row, static_cast<std::size_t>(dim) * 4);
        return;
    }
    // The stride counts floats, not bytes. Copying the 4 bytes with memcpy needs no float
    // alignment in the table.
    for (int64_t i = 0; i < dim; ++i) std::memcpy(destination + i * stride, row + i * 4, 4);
}

} // namespace

CosyVoice3TextEmbeddings::CosyVoice3TextEmbeddings(const std::filesystem::path& url) : file_(url) {
    // Presence is checked first, so that a missing table is reported as missing and not as a bad
    // shape.
    if (!file_.contains("text_embedding")) throw CosyVoice3Error::embeddingTableMissing("text_embedding");
    if (!file_.contains("speech_embedding")) throw CosyVoice3Error::embeddingTableMissing("speech_embedding");
    checkTable(file_, "text_embedding");
    checkTable(file_, "speech_embedding");
    const auto& text = file_.info("text_embedding");
    const auto& speech = file_.info("speech_embedding");
    if (text.shape[1] != speech.shape[1])
        throw CosyVoice3Error::invalidShape("text_embedding dim=" + std::to_string(text.shape[1]) +
                                            " != speech_embedding dim=" + std::to_string(speech.shape[1]));
    textBytes_ = file_.bytes("text_embedding");
    speechBytes_ = file_.bytes("speech_embedding");
    textVocab_ = text.shape[0];
    speechVocab_ = speech.shape[0];
    embedDim_ = text.shape[1];
    // The two widths are already known to be equal, so testing one covers both tables.
    if (embedDim_ != CosyVoice3Constants::embedDim)
        throw CosyVoice3Error::invalidShape("embed_dim=" + std::to_string(embedDim_) +
                                            " does not match CosyVoice3Constants.embedDim=896");
}

void CosyVoice3TextEmbeddings::writeTextRow(int32_t id, float* destination, int64_t stride) const {
    copyRow(textBytes_, textVocab_, embedDim_, "text", id, destination, stride);
}

void CosyVoice3TextEmbeddings::writeSpeechRow(int32_t id, float* destination, int64_t stride) const {
    copyRow(speechBytes_, speechVocab_, embedDim_, "speech", id, destination, stride);
}

std::pair<platform::ml::MLMultiArray, int64_t>
CosyVoice3TextEmbeddings::embedSequence(std::span<const int32_t> textIds,
                                        std::span<const int32_t> promptSpeechIds, int32_t sosId,
                                        int32_t taskId) const {
    // The 2 stands for the rows of sosId and taskId, both taken from the speech table. Ten text
    // ids and 20 prompt ids give T = 32: row 0 is sosId, rows 1 to 10 the text, row 11 taskId and
    // rows 12 to 31 the prompt.
    const int64_t t = std::ssize(textIds) + 2 + std::ssize(promptSpeechIds);
    platform::ml::MLMultiArray array({1, t, embedDim_}, platform::ml::MLMultiArrayDataType::float32);
    float* base = array.data<float>();
    const int64_t rowStride = array.strides()[1];
    const int64_t stride = array.strides()[2];
    int64_t row = 0;
    writeSpeechRow(sosId, base + row++ * rowStride, stride);
    for (const int32_t id : textIds) writeTextRow(id, base + row++ * rowStride, stride);
    writeSpeechRow(taskId, base + row++ * rowStride, stride);
    for (const int32_t id : promptSpeechIds) writeSpeechRow(id, base + row++ * rowStride, stride);
    return {std::move(array), t};
}

} // namespace corvandeli
