#pragma once

// Chooses the reading of polyphonic characters from their sentence: a BERT-style model gets the
// sentence's character tokens and one character's token position and scores every label of the
// polyphone catalogue; the best of that character's own candidates wins. One prediction per
// character, one at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/tts/mandarin/MandarinBertTokenizer.hpp"
#include "audio/tts/mandarin/MandarinPolyphoneCatalog.hpp"
#include "platform/ml/MLModel.hpp"

namespace corvandeli {

class MandarinG2pwModel {
public:
    class InferenceError : public std::runtime_error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        [[nodiscard]] static InferenceError missingOutput(const std::string& name);
        [[nodiscard]] static InferenceError shapeMismatch(const std::string& detail);
        [[nodiscard]] Kind kind() const noexcept { return kind_; }
        [[nodiscard]] std::string description() const { return what(); }

    private:
        InferenceError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
        Kind kind_;
    };

    MandarinG2pwModel(std::shared_ptr<platform::ml::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, int64_t maxLength);

    // Character position → chosen label, for the positions that could be decided (inside the
    // encoded length, a catalogue character). Throws what runModel throws.
    [[nodiscard]] std::map<int64_t, std::string> predictReadings(const std::vector<std::string>& characters,
                                                                 const std::vector<int64_t>& positions);

    // One prediction: the "logits" output as floats in storage order. Throws InferenceError or
    // the runtime's error.
    [[nodiscard]] std::vector<float> runModel(std::span<const int32_t> inputIds,
                                              std::span<const int32_t> attentionMask,
                                              std::span<const int32_t> tokenTypeIds, int64_t tokenPosition);

    [[nodiscard]] const MandarinPolyphoneCatalog& catalog() const noexcept { return catalog_; }

private:
    std::shared_ptr<platform::ml::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int64_t maxLength_;
    std::mutex mutex_;
};

// A 32-bit integer array of `shape` holding `values`; throws shapeMismatch when the shape's
// element count differs from the number of values.
[[nodiscard]] platform::ml::MLMultiArray makeInt32MultiArray(std::span<const int32_t> values,
                                                             const std::vector<int64_t>& shape);

} // namespace corvandeli
