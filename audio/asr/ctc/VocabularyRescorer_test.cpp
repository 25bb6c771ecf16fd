/*
 * Tests the rescorer from its parts up to the whole. The first cases check static helpers,
 * weights, overlap handling and candidate search on hand-made values; the later ones run
 * ctcTokenRescore, which joins token timings into words, compares them with vocabulary terms and
 * lets CTC log-probabilities decide each swap. Most cases use synthetic frames with a spotter that
 * has no models, while the end-to-end case takes its frames from the fixture models. All rescorers
 * load from one fixture folder, which is written on first use and shared by the whole run.
 */
#include "audio/asr/ctc/VocabularyRescorer.hpp"

#include "audio/testing/CtcFixtureModels.hpp"
#include "audio/testing/TdtFixtureModels.hpp"
#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace corvandeli {
namespace {

using platform::testing::TemporaryFolder;
using Output = VocabularyRescorer::RescoreOutput;

// The fixture's tokenizer: "zorvak" is [1, 2]; letters it does not know are "<unk>" (0).
const std::filesystem::path& fixtureFolder() {
    // Both statics are initialised once, in this order, because the lambda writes into the folder.
    // The folder object lives until the process exits, so the returned reference stays valid for
    // every test.
    static TemporaryFolder folder;
    static const auto path = [&] {
        const auto p = folder.path() / "parakeet-ctc-110m-coreml";
        testing::writeCtcFixtureModels(p);
        return p;
    }();
    return path;
}

// Enough wherever a test passes its own log-probabilities to ctcTokenRescore, so that nothing has
// to be computed from audio.
CtcKeywordSpotter noModelSpotter() {
    return CtcKeywordSpotter(CtcModels{}, testing::kCtcFixtureBlankId);
}

VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool wordCentric = false) {
    auto r = VocabularyRescorer::create(noModelSpotter(), CustomVocabularyContext(std::move(terms)), {},
                                        fixtureFolder());
    // The tree is built from the rescorer's own vocabulary, since `terms` was handed over with
    // std::move above and can no longer be relied on.
    if (wordCentric) {
        r.useBKTree = true;
        r.bkTree.emplace(r.vocabulary.terms);
    }
    return r;
}

CustomVocabularyTerm zorvak() {
    return CustomVocabularyTerm("Zorvak", std::nullopt, std::nullopt, std::nullopt,
                                std::vector<int64_t>{1, 2});
}

// The second field is 0 and the last is 1.0 for every token, so only text and times tell the
// tokens apart in these tests.
TokenTiming timing(std::string token, double start, double end) {
    return TokenTiming{std::move(token), 0, start, end, 1.0F};
}

// Frames of 80 ms: each listed token sure for five frames (0.4 s), the blank 5 elsewhere.
CtcLogProbs framesOf(const std::vector<int64_t>& tokens) {
    CtcLogProbs lp;
    // A negative entry stands for the blank. Other entries index a row of six values, so they must
    // stay below 6. The chosen token gets log-probability 0 (certain) and the rest -30, which is
    // practically zero. For example, {3, 1} gives token 3 in frames 0 to 4 and token 1 in frames 5
    // to 9. Equal neighbours merge into one longer run, as no blank is put between them.
    for (const auto token : tokens)
        for (int i = 0; i < 5; ++i) {
            std::vector<float> frame(6, -30.0F);
            frame[static_cast<std::size_t>(token < 0 ? testing::kCtcFixtureBlankId : token)] = 0.0F;
            lp.push_back(frame);
        }
    return lp;
}

TEST(VocabularyRescorer, WordTimingsTable) {
    // A leading space or U+2581 opens a word, and other pieces extend the current one. A word runs
    // from its first piece's start to its last piece's end: " york" (1 to 2) and "er" (2 to 3)
    // give "yorker" from 1 to 3. Skipped tokens neither add text nor split a word, so "ab" spans 1
    // to 5 across the pad. After a lone mark, "x" keeps its own start of 1.
    const struct {
        const char* name;
        std::vector<TokenTiming> tokens;
        std::vector<VocabularyRescorer::WordTiming> words;
    } cases[] = {
        {"marks and continuation",
         {timing("\u2581new", 0, 1), timing(" york", 1, 2), timing("er", 2, 3)},
         {{"new", 0, 1}, {"yorker", 1, 3}}},
        {"first token without a mark", {timing("abc", 0, 1), timing("d", 1, 2)}, {{"abcd", 0, 2}}},
        {"blank and pad leave no trace",
         {timing("<blank>", 0, 1), timing(" a", 1, 2), timing("<pad>", 2, 3), timing("", 3, 4),
          timing("b", 4, 5)},
         {{"ab", 1, 5}}},
        {"a lone mark makes no word", {timing("\u2581", 0, 1), timing(" x", 1, 2)}, {{"x", 1, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VocabularyRescorer::buildWordTimings(c.tokens), c.words);
    }
}

TEST(VocabularyRescorer, TextRulesTable) {
    // Apostrophes and hyphens survive while other punctuation vanishes without leaving a space,
    // hence "usa". A run of whitespace, "\r\n" included, becomes one space, and lower-casing
    // reaches beyond ASCII.
    const struct {
        std::string text, normalized;
    } normalisation[] = {{"Hello,   World!!", "hello world"},
                         {"O'Neil-Smith", "o'neil-smith"},
                         {"!!!", ""},
                         {"U.S.A.", "usa"},
                         {"a\r\nb", "a b"},
                         {"Ünïcode\tx", "ünïcode x"}};
    for (const auto& c : normalisation)
        EXPECT_EQ(VocabularyRescorer::normalizeForMatching(c.text), c.normalized);
    // Similarity is one minus edit distance over the longer length: "flaw" to "lawn" takes two
    // edits over four letters, so 0.5. Case is ignored, and a precomposed é equals e plus a
    // combining accent.
    const struct {
        std::string a, b;
        float similarity;
    } similarity[] = {
        {"", "", 1.0F}, {"flaw", "lawn", 0.5F}, {"Zorvak", "zorvak", 1.0F}, {"café", "cafe\u0301", 1.0F}};
    for (const auto& c : similarity)
        EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(c.a, c.b), c.similarity);
    // Only an initial capital is carried over, never a lower-case initial: "zorback" does not turn
    // "Zorvak" into "zorvak". Punctuation of the original word, such as the comma here, is not
    // copied.
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("Kubernetes,", "kubernetes-io"), "Kubernetes-io");
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("zorback", "Zorvak"), "Zorvak");
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("émile x", "éclair"), "éclair");
    EXPECT_EQ(VocabularyRescorer::preserveCapitalization("Émile x", "éclair"), "Éclair");
    // The lookup is case-sensitive, so a word must be lower-cased before it is asked about.
    EXPECT_TRUE(VocabularyRescorer::isStopword("the"));
    EXPECT_FALSE(VocabularyRescorer::isStopword("The"));
}

TEST(VocabularyRescorer, WeightsAndVocabularySizes) {
    // The default config raises the weight at 6 (3.0 x 1.3 = 3.9) and leaves it alone at 3. With
    // the first field false, even 12 keeps 3.0.
    const VocabularyRescorer::Config adaptive;
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0F, 6), 3.9F); // 1.3 x cbw
    EXPECT_FLOAT_EQ(adaptive.adaptiveCbw(3.0F, 3), 3.0F);
    EXPECT_FLOAT_EQ((VocabularyRescorer::Config{false, 3}).adaptiveCbw(3.0F, 12), 3.0F);
    // Sizes 10 and 11 sit on either side of the step between the two settings, so moving the limit
    // by one breaks a check.
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(10),
              (ContextBiasingConstants::VocabSizeConfig{0.5F, 3.0F}));
    EXPECT_EQ(ContextBiasingConstants::rescorerConfig(11),
              (ContextBiasingConstants::VocabSizeConfig{0.6F, 2.5F}));
}

TEST(VocabularyRescorer, ShorterSpansWinOverlaps) {
    const auto r = rescorer({zorvak()});
    // Builds an accepted replacement by hand, covering words first to first + length - 1, so no
    // matching or scoring is involved.
    const auto pending = [](int64_t first, int64_t length, float similarity, std::string replacement) {
        VocabularyRescorer::PendingReplacement p;
        p.candidate.spanLength = length;
        for (int64_t i = 0; i < length; ++i) p.candidate.spanIndices.push_back(first + i);
        p.similarity = p.candidate.similarity = similarity;
        p.result.shouldReplace = true;
        p.result.replacement = std::move(replacement);
        return p;
    };
    // "Pair" covers words 2 and 3, "One" only word 3. The shorter span wins in spite of its lower
    // similarity, and w2 then stays as recognised because the losing pair is dropped whole.
    const auto output = r.applyReplacements({pending(2, 2, 0.99F, "Pair"), pending(3, 1, 0.6F, "One")},
                                            {{"w0", 0, 1}, {"w1", 1, 2}, {"w2", 2, 3}, {"w3", 3, 4}});
    EXPECT_EQ(output.text, "w0 w1 w2 One");
    ASSERT_EQ(output.replacements.size(), 1U);
    EXPECT_TRUE(output.wasModified);
    EXPECT_EQ(r.applyReplacements({}, {{"a", 0, 1}, {"b", 1, 2}}).text, "a b");
}

TEST(VocabularyRescorer, CandidateMatchingTable) {
    const auto term = [](const char* text) { return CustomVocabularyTerm(text); };
    const auto linear = rescorer({term("Ravenstone"), term("New York")});
    const auto tree = rescorer({term("Ravenstone"), term("New York")}, true);
    // Single-word terms are compared with the words joined without a space ("raven" + "stone"),
    // multi-word terms with the words as a phrase. "new york city" is five edits from "new york"
    // over 13 letters, about 0.62, so it passes 0.5 behind the exact span of two. At threshold 0
    // nothing is dropped for being unlike, so the absent entries, Ravenstone over three words and
    // New York over one, were never tried.
    const struct {
        const char* name;
        std::string word;
        std::vector<std::string> following;
        float minSimilarity;
        std::vector<std::tuple<std::string, int64_t>> linear; // term, span, best first
    } cases[] = {
        {"one letter off", "ravenston", {}, 0.8F, {{"Ravenstone", 1}}},
        {"split word", "raven", {"stone"}, 0.8F, {{"Ravenstone", 2}}},
        {"phrases of a multi-word term", "new", {"york", "city"}, 0.5F, {{"New York", 2}, {"New York", 3}}},
        {"short concatenation of three not tried",
         "a",
         {"b", "c"},
         0.0F,
         {{"New York", 3}, {"New York", 2}, {"Ravenstone", 1}, {"Ravenstone", 2}}},
        {"empty word", "", {"york"}, 0.0F, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = linear.findCandidateMatches(c.word, c.following, c.minSimilarity);
        std::vector<std::tuple<std::string, int64_t>> got;
        for (const auto& m : found) got.emplace_back(m.term.text, m.spanLength);
        EXPECT_EQ(got, c.linear);
        // Ties are allowed: "a b" and "a b c" are both seven edits from "new york" over eight
        // letters, 0.125 each.
        for (std::size_t i = 1; i < found.size(); ++i)
            EXPECT_GE(found[i - 1].similarity, found[i].similarity);
    }
    // The tree finds the same close candidates within its budget.
    const auto fromTree = tree.findCandidateMatches("ravenston", {}, 0.8F);
    ASSERT_EQ(fromTree.size(), 1U);
    // One missing letter out of ten gives 0.9.
    EXPECT_FLOAT_EQ(fromTree[0].similarity, 0.9F);
    const auto phrase = tree.findCandidateMatches("new", {"york", "city"}, 0.5F);
    // Only the best candidate is pinned here; what the tree returns after it is left open.
    ASSERT_FALSE(phrase.empty());
    EXPECT_EQ(phrase[0].term.text, "New York");
    EXPECT_EQ(phrase[0].spanLength, 2);
}

// The recognised words over frames kel, zor, vak, on (0.4 s each).
std::vector<TokenTiming> recognised(const std::vector<std::pair<std::string, double>>& pieces) {
    // Each piece lasts 0.4 s, the same as one five-frame block of framesOf, so starts of 0.0, 0.4,
    // 0.8 and 1.2 line up with its first four tokens.
    std::vector<TokenTiming> out;
    for (const auto& [text, start] : pieces) out.push_back(timing(text, start, start + 0.4));
    return out;
}

TEST(VocabularyRescorer, BothPassesTable) {
    const auto lp = framesOf({3, 1, 2, 4});
    // "Zorkel" is zor then kel, which the audio (kel zor vak on) never says in that order.
    const CustomVocabularyTerm zorkel("Zorkel", std::nullopt, std::nullopt, std::nullopt,
                                      std::vector<int64_t>{1, 3});
    // In the first case "kel" is 0.6 like "Kelon", above the 0.5 passed in, and must still stay.
    // "zorvak" and "Zorkel" differ in three letters of six, exactly 0.5, so spelling alone does
    // not settle that pair and the frames have to speak against the swap.
    const struct {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<TokenTiming> tokens;
        std::string text;
        int64_t replacements;
    } cases[] = {
        {"misspelt word",
         {zorvak(), CustomVocabularyTerm("Kelon")},
         recognised({{" kel", 0.0}, {" zor", 0.4}, {"back", 0.8}, {" on", 1.2}}),
         "kel Zorvak on",
         1},
        {"term split in two words",
         {zorvak()},
         recognised({{" kel", 0.0}, {" zor", 0.4}, {" vak", 0.8}, {" on", 1.2}}),
         "kel Zorvak on",
         1},
        {"letter case alone is kept", {zorvak()}, recognised({{" zorvak", 0.4}}), "zorvak", 0},
        {"audio that says otherwise", {zorkel}, recognised({{" zorvak", 0.4}, {" on", 1.2}}), "zorvak on", 0},
        {"another term's own spelling is left alone",
         {zorvak(), zorkel},
         recognised({{" zorvak", 0.4}, {" on", 1.2}}),
         "zorvak on",
         0},
    };
    // Every case runs through both passes, without and with the tree, and must end the same.
    for (const bool wordCentric : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (wordCentric ? " (word-centric)" : " (term-centric)"));
            const auto r = rescorer(c.terms, wordCentric);
            // The text passed in matches no expected result, so the output has to be rebuilt from
            // the token timings even when nothing is replaced.
            const auto output = r.ctcTokenRescore("given text", c.tokens, lp, 0.08, 3.0F, 0.1, 0.5F);
            EXPECT_EQ(output.text, c.text);
            EXPECT_EQ(std::ssize(output.replacements), c.replacements);
            EXPECT_EQ(output.wasModified, c.replacements > 0);
        }
    }
}

TEST(VocabularyRescorer, UnusableInputsKeepTheTranscript) {
    auto r = rescorer({zorvak()});
    const auto tokens = recognised({{" zor", 0.4}, {"back", 0.8}});
    const auto lp = framesOf({3, 1, 2, 4});
    // None of these durations can turn a time into a frame number. The given "zor back" differs
    // from the "zorback" the tokens spell, which shows that the given text itself comes back.
    for (const double duration :
         {0.0, -0.08, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(duration);
        const auto output = r.ctcTokenRescore("zor back", tokens, lp, duration, 3.0F, 0.5, 0.5F);
        EXPECT_EQ(output.text, "zor back");
        EXPECT_FALSE(output.wasModified);
    }
    EXPECT_EQ(r.ctcTokenRescore("as given", {}, lp, 0.08, 3.0F, 0.5, 0.5F).text, "as given");
    EXPECT_EQ(r.ctcTokenRescore("as given", tokens, {}, 0.08, 3.0F, 0.5, 0.5F).text, "as given");
    // Comes last because it alters the shared rescorer. Without a tokenizer the words are still
    // rebuilt from the timings, so the result is "zorback" and not the given "x", and it counts as
    // unmodified.
    r.ctcTokenizer = nullptr;
    const auto kept = r.ctcTokenRescore("x", tokens, lp, 0.08, 3.0F, 0.5, 0.5F);
    EXPECT_EQ(kept.text, "zorback");
    EXPECT_FALSE(kept.wasModified);
}

// A misrecognised word of a transducer result is replaced by the term, with the log-probabilities
// that the spotter computes from the same audio through the fixture models.
TEST(VocabularyRescorer, ReplacesAMisrecognisedWordEndToEnd) {
    const CtcKeywordSpotter spotter(CtcModels::loadDirect(fixtureFolder(), CtcModelVariant::ctc110m),
                                    testing::kCtcFixtureBlankId);
    std::vector<int64_t> starts;
    // The tones are numbered one below the CTC ids: {2, 0, 1, 3} sounds as kel, zor, vak, on,
    // which is {3, 1, 2, 4} in framesOf. `starts` receives where each tone begins, in 80 ms steps
    // that `at` turns into seconds.
    const auto audio = testing::tdtFixtureToneAudio({2, 0, 1, 3}, &starts);
    const CustomVocabularyContext vocabulary({zorvak()});
    const auto spotted = spotter.spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt);
    const auto at = [&](std::size_t i) { return 0.08 * static_cast<double>(starts[i]); };
    const std::vector<TokenTiming> result{
        timing(" kel", at(0), at(0) + 0.4), timing(" zor", at(1), at(1) + 0.4),
        timing("back", at(2), at(2) + 0.4), timing(" on", at(3), at(3) + 0.4)};
    auto r = VocabularyRescorer::create(spotter, vocabulary, {}, fixtureFolder());
    // Log-probabilities and frame duration come from the same spotter call, so word times map onto
    // the right frames.
    const auto output =
        r.ctcTokenRescore("kel zorback on", result, spotted.logProbs, spotted.frameDuration,
                          ContextBiasingConstants::defaultCbw, ContextBiasingConstants::defaultMarginSeconds,
                          ContextBiasingConstants::defaultMinSimilarity);
    EXPECT_EQ(output.text, "kel Zorvak on");
    ASSERT_EQ(output.replacements.size(), 1U);
    EXPECT_EQ(output.replacements[0].originalWord, "zorback");
    // The term must also win on its acoustic score, not just resemble the word.
    EXPECT_GT(*output.replacements[0].replacementScore, output.replacements[0].originalScore);
}

} // namespace
} // namespace corvandeli

namespace corvandeli {
namespace {

// Similarities that cannot reach a threshold are skipped unless the report is on; the decisions
// must be the same either way.
TEST(VocabularyRescorer, SkippedSimilaritiesChangeNoDecision) {
    // A fixed seed with plain remainders gives the same data everywhere, whereas the standard
    // distributions may differ between libraries.
    std::mt19937 random(9);
    const auto word = [&] {
        std::string w;
        // Words have two to nine letters, and the alphabet leaves out 'x' on purpose for the step
        // below that plants one.
        for (int n = 2 + static_cast<int>(random() % 8); n > 0; --n) w += "aeiklmnorstvz"[random() % 13];
        return w;
    };
    std::vector<CustomVocabularyTerm> terms;
    for (int i = 0; i < 30; ++i) {
        std::vector<int64_t> ids;
        for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) ids.push_back(1 + random() % 4);
        // Every fifth term is two words run together, which varies the lengths the similarity
        // limit has to deal with.
        terms.emplace_back(word() + (i % 5 == 0 ? word() : ""), std::nullopt, std::nullopt, std::nullopt,
                           ids);
    }
    std::vector<TokenTiming> tokens;
    for (int w = 0; w < 80; ++w) {
        // Every fourth word is a term with one letter overwritten by 'x'. As no term contains an
        // 'x', this is always a real misspelling, close enough to give plausible replacements
        // among the random words.
        auto text = w % 4 == 0 ? terms[random() % terms.size()].textLowercased : word();
        text[random() % text.size()] = 'x';
        tokens.push_back(timing(" " + text, 0.4 * w, 0.4 * w + 0.3));
    }
    std::vector<int64_t> frameTokens;
    // Gives -1 to 4, with -1 as the blank. The cast comes before the subtraction because random()
    // is unsigned and 0 - 1 would wrap. Eighty blocks of 0.4 s cover the 32 s that the words span.
    for (int i = 0; i < 80; ++i) frameTokens.push_back(static_cast<int64_t>(random() % 6) - 1);
    const auto lp = framesOf(frameTokens);
    auto quiet = rescorer(terms);
    // Copied before the flag is set, so the two rescorers differ in debugMode alone.
    auto reporting = quiet;
    reporting.debugMode = true;
    const auto a = quiet.ctcTokenRescore("", tokens, lp, 0.08, 3.0F, 0.5, 0.5F);
    const auto b = reporting.ctcTokenRescore("", tokens, lp, 0.08, 3.0F, 0.5, 0.5F);
    EXPECT_EQ(a.text, b.text);
    ASSERT_EQ(a.replacements.size(), b.replacements.size());
    // Without at least one replacement the comparison would pass while proving nothing.
    EXPECT_GT(a.replacements.size(), 0U);
    for (std::size_t i = 0; i < a.replacements.size(); ++i)
        EXPECT_EQ(a.replacements[i].reason, b.replacements[i].reason);
}

} // namespace
} // namespace corvandeli
