#pragma once

// Text to the phoneme text the StyleTTS2 symbol table encodes. The shared text front end runs
// first; then every word (letters and apostrophes) goes to a grapheme-to-phoneme model, the
// English one for American English and the multilingual one otherwise, while spaces,
// punctuation, digits and other characters are copied as they stand. American English output
// finally takes the symbol table's forms of four symbols.
//
// Holds no state; may run on several threads (the two process-wide models serve one request at
// a time).

#include <string>
#include <string_view>

#include "audio/tts/g2p/MultilingualG2PModel.hpp"

namespace corvandeli::StyleTTS2Phonemizer {

// Throws what making a model ready throws; a word the model has no answer for is copied verbatim
// (with a warning) instead.
[[nodiscard]] std::string phonemize(std::string_view text, MultilingualG2PLanguage language);

} // namespace corvandeli::StyleTTS2Phonemizer
