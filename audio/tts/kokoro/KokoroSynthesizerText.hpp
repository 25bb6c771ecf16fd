#pragma once

// The synthesis loop's own text steps that the manager runs before it: cleaning the input and
// loading the lexicon with the phoneme vocabulary.

#include <string>
#include <string_view>

namespace corvandeli::KokoroSynthesizer {

// `text` without "(", ")", "[", "]", "{" and "}" (whole characters only).
[[nodiscard]] std::string removingBrackets(std::string_view text);

// Trimmed, brackets removed, white-space runs made one space, trimmed again. Throws TTSError
// processingFailed "Input text is empty", "Input text is empty after stripping parentheses" or,
// for a text without a letter or digit, "Input text has nothing to speak".
[[nodiscard]] std::string sanitizeInput(std::string_view text);

// The phoneme vocabulary (KokoroVocabulary::shared, loaded when needed) and the shared lexicon
// cache from "<cache root>/Models/kokoro". Throws what they throw.
void loadLexicon();

} // namespace corvandeli::KokoroSynthesizer
