/*
 * Estimates how many speech tokens a text will take and cuts text over the budget into pieces.
 * chunk() walks the trimmed text character by character, gathers a current piece and estimates it
 * again after each one; sentence ends, clause marks and sheer length then decide, in that order,
 * whether the piece is closed.
 */
#include "audio/tts/cosyvoice3/CosyVoice3TextChunker.hpp"

#include <cmath>
#include <string_view>

#include "platform/text/CharacterSet.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli::CosyVoice3TextChunker {
namespace {

// The marks 。 and 、 (U+3002, U+3001) lie below the kana range and weigh 2.5, not 7.5.
double weight(char32_t s) {
    if ((s >= 0x4E00 && s <= 0x9FFF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0x3040 && s <= 0x30FF) ||
        (s >= 0xAC00 && s <= 0xD7AF))
        return 7.5;
    return s < 0x80 ? 1.5 : 2.5;
}

bool isSentenceEnd(std::string_view c) {
    return c == "。" || c == "！" || c == "？" || c == "." || c == "!" || c == "?" || c == "\n";
}

bool isClauseMark(std::string_view c) {
    return c == "，" || c == "、" || c == "；" || c == "：" || c == ";" || c == "," || c == " ";
}

std::string trim(std::string_view text) {
    return platform::text::trimmingCharacters(text, platform::text::CharacterSet::whitespacesAndNewlines());
}

} // namespace

int64_t estimateSpeechTokens(std::string_view text) {
    double sum = 0;
    for (const char32_t scalar : platform::text::unicodeScalars(text)) sum += weight(scalar);
    return static_cast<int64_t>(std::round(sum));
}

std::vector<std::string> chunk(std::string_view text, int64_t maxTokens) {
    const std::string t = trim(text);
    if (t.empty()) return {};
    // Text within the budget stays whole, even with several sentences in it.
    if (estimateSpeechTokens(t) <= maxTokens) return {t};

    std::vector<std::string> chunks;
    std::string current;
    const auto close = [&] {
        auto piece = trim(current);
        if (!piece.empty()) chunks.push_back(std::move(piece));
        current.clear();
    };
    for (const std::string& c : platform::text::characters(t)) {
        current += c;
        // Summed afresh over the whole piece, so rounding happens once: 19 Han are 142.5, hence
        // 143, not 19 times 8.
        const int64_t e = estimateSpeechTokens(current);
        if (isSentenceEnd(c)) {
            close();
        } else if (e >= maxTokens && isClauseMark(c)) {
            close();
        } else if (e >= maxTokens + 30) {
            const auto space = current.rfind(' ');
            if (space == std::string::npos || space == 0) {
                // With no space, or only a leading one, a cut at the space would leave nothing
                // before it.
                close();
            } else {
                auto before = trim(std::string_view(current).substr(0, space));
                if (!before.empty()) chunks.push_back(std::move(before));
                current.erase(0, space + 1);
            }
        }
    }
    close();
    return chunks;
}

} // namespace corvandeli::CosyVoice3TextChunker
