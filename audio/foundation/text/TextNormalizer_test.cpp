#include "audio/foundation/text/TextNormalizer.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>

namespace corvandeli {
namespace {

// The stand-in library's symbols, put into the process's namespace once.
void loadFakeLibrary() {
    // RTLD_GLOBAL makes the symbols visible to lookups across the whole process, which the default
    // lookup and RTLD_DEFAULT rely on. The static opens the library once, however many tests call
    // this.
    static void* const handle = ::dlopen(FAKE_TEXT_NORMALIZER_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
}

// The double space and the word "dash" make sentence preparation change this text, so a call that
// should leave it alone is noticed if it does not.
const ASRResult kResult{.text = "twenty  dash one",
                        .confidence = 0.8F,
                        .duration = 2.0,
                        .processingTime = 0.5,
                        .performanceMetrics = ASRPerformanceMetrics{.rtfx = 4.0F},
                        .ctcAppliedTerms = std::vector<std::string>{"x"}};

TEST(TextNormalizer, WithoutTheLibraryEverythingComesBackUnchanged) {
    // Nothing of the stand-in is visible: the lookup finds nothing.
    const TextNormalizer normalizer([](const char*) -> void* { return nullptr; });
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.normalize("a  b"), "a  b");
    EXPECT_EQ(normalizer.normalizeSentence("one dash  two"), "one dash  two");
    EXPECT_EQ(normalizer.normalizeSentence("x", 3), "x");
    EXPECT_EQ(normalizer.normalize(kResult), kResult);
    EXPECT_FALSE(normalizer.removeRule("a"));
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.version());
    normalizer.addRule("a", "b");
    normalizer.clearRules();
}

TEST(TextNormalizer, WithoutTheVersionSymbolNothingIsBound) {
    loadFakeLibrary();
    const TextNormalizer normalizer([](const char* name) -> void* {
        // Only the version symbol is hidden. It is one of the three required ones, so the rule
        // functions stay unbound too, although they could be found.
        return std::string_view(name) == "nemo_version" ? nullptr : ::dlsym(RTLD_DEFAULT, name);
    });
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.ruleCount(), 0);
}

TEST(TextNormalizer, CallsTheLibraryFoundInTheProcess) {
    loadFakeLibrary();
    const TextNormalizer normalizer;
    ASSERT_TRUE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.version(), "fake-1.0");
    // Plain normalisation never prepares the text.
    EXPECT_EQ(normalizer.normalize("one dash  two"), "ONE DASH  TWO");
    // Sentences with a spoken punctuation word are re-joined with single spaces first.
    const struct {
        // The first input is re-joined because "Dash" matches whatever its case. The other two
        // keep their double space: "a  b" has no such word, and "period." is not equal to
        // "period".
        const char* input;
        const char* output;
    } sentences[] = {
        {"  one Dash   two ", "S:ONE DASH TWO"},
        {"a  b", "S:A  B"},
        {"period. b  c", "S:PERIOD. B  C"},
    };
    for (const auto& c : sentences) EXPECT_EQ(normalizer.normalizeSentence(c.input), c.output) << c.input;
    EXPECT_EQ(normalizer.normalizeSentence("x  dash", 4), "S4:X DASH");
    // A failing call gives the prepared text back.
    EXPECT_EQ(normalizer.normalize("fail"), "fail");

    const auto changed = normalizer.normalize(kResult);
    EXPECT_EQ(changed.text, "S:TWENTY DASH ONE");
    EXPECT_FALSE(changed.performanceMetrics);
    EXPECT_EQ(changed.ctcAppliedTerms, kResult.ctcAppliedTerms);
    EXPECT_EQ(changed.confidence, kResult.confidence);

    normalizer.addRule("S:SAME", "S:SAME");
    normalizer.addRule("same", "same");
    EXPECT_EQ(normalizer.ruleCount(), 2);
    ASSERT_EQ(normalizer.normalizeSentence("same"), "same");
    ASRResult same = kResult;
    same.text = "same";
    EXPECT_EQ(normalizer.normalize(same), same); // unchanged text keeps the metrics
    EXPECT_TRUE(normalizer.removeRule("same"));
    // The rule is already gone, so the second removal reports that nothing was removed.
    EXPECT_FALSE(normalizer.removeRule("same"));
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
}

TEST(TextNormalizer, SentenceFallsBackWithoutTheOptionalFunctions) {
    loadFakeLibrary();
    const TextNormalizer normalizer([](const char* name) -> void* {
        const std::string_view n(name);
        if (n == "nemo_normalize_sentence" || n == "nemo_normalize_sentence_with_max_span") return nullptr;
        return ::dlsym(RTLD_DEFAULT, name);
    });
    // The plain function does the work, hence no "S:", but the sentence is still prepared: the
    // double space is collapsed. With a span of 7 the result is the same, as the limit has nowhere
    // to go.
    EXPECT_EQ(normalizer.normalizeSentence("a dash  b"), "A DASH B");
    EXPECT_EQ(normalizer.normalizeSentence("a dash  b", 7), "A DASH B");
}

} // namespace
} // namespace corvandeli
