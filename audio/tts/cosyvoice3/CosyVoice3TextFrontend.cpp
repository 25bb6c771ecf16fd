/*
 * Turns two texts and a voice's speech tokens into the prefill model's input. The texts are
 * tokenized separately, checked for the end-of-prompt marker, joined and measured, and only then
 * handed to the embedding tables to be laid out.
 */
#include "audio/tts/cosyvoice3/CosyVoice3TextFrontend.hpp"

#include <algorithm>
#include <string>

#include "audio/tts/cosyvoice3/CosyVoice3Constants.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3Error.hpp"

namespace corvandeli {
namespace {
constexpr int32_t kEndOfPromptId = 151646;
} // namespace

CosyVoice3TextFrontend::CosyVoice3TextFrontend(std::shared_ptr<const Qwen2BpeTokenizer> tokenizer,
                                               std::shared_ptr<const CosyVoice3TextEmbeddings> embeddings)
    : tokenizer_(std::move(tokenizer)), embeddings_(std::move(embeddings)) {}

CosyVoice3TextFrontend::Assembled
CosyVoice3TextFrontend::assemble(std::string_view promptText, std::string_view ttsText,
                                 const std::vector<int32_t>& promptSpeechIds) const {
    auto ids = tokenizer_->encode(promptText);
    const auto spoken = tokenizer_->encode(ttsText);
    const auto holdsMarker = [](const std::vector<int32_t>& v) {
        return std::find(v.begin(), v.end(), kEndOfPromptId) != v.end();
    };
    // The marker may stand in either text, but must be found as a single id within one of them.
    if (!holdsMarker(ids) && !holdsMarker(spoken))
        throw CosyVoice3Error::invalidShape(
            "<|endofprompt|> (id 151646) not present in promptText or ttsText");
    ids.insert(ids.end(), spoken.begin(), spoken.end());
    // Checked before the rows are copied: an over-long input need not be laid out to be refused.
    const int64_t t = std::ssize(ids) + 2 + std::ssize(promptSpeechIds);
    // The sum must match the row count embedSequence() uses: 100 text ids and 154 speech ids make
    // 256 and pass, one more is refused.
    if (t > CosyVoice3Constants::prefillLength)
        throw CosyVoice3Error::invalidShape("assembled T_pre=" + std::to_string(t) +
                                            " exceeds LLM-Prefill length 256");
    auto [array, tPre] = embeddings_->embedSequence(ids, promptSpeechIds, CosyVoice3Constants::sosTokenId,
                                                    CosyVoice3Constants::taskTokenId);
    // The ids can be moved out now, since embedSequence() has finished reading them.
    return {std::move(array), tPre, std::move(ids)};
}

} // namespace corvandeli
