#pragma once

// Tokenizes the voice's prompt text and the text to speak and lays their embedding rows out as the
// prefill model reads them. Read-only after construction; assemble() may run on several threads.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "audio/tts/cosyvoice3/CosyVoice3TextEmbeddings.hpp"
#include "audio/tts/cosyvoice3/Qwen2BpeTokenizer.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace corvandeli {

class CosyVoice3TextFrontend {
public:
    struct Assembled {
        platform::ml::MLMultiArray lmInputEmbeds; // float32 [1, tPre, 896]
        int64_t tPre = 0;                         // at most 256
        std::vector<int32_t> textTokenIds;        // prompt text's ids, then the text to speak's
    };

    CosyVoice3TextFrontend(std::shared_ptr<const Qwen2BpeTokenizer> tokenizer,
                           std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings);

    // Throws CosyVoice3Error (invalidShape) when neither text holds "<|endofprompt|>" (id 151646),
    // when the rows exceed the prefill length, or for an id outside a table.
    [[nodiscard]] Assembled assemble(std::string_view promptText, std::string_view ttsText,
                                     const std::vector<int32_t>& promptSpeechIds) const;

private:
    std::shared_ptr<const Qwen2BpeTokenizer> tokenizer_;
    std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings_;
};

} // namespace corvandeli
