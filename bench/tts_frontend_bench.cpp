// The synthesis text front ends without model calls, beyond the grapheme-to-phoneme fixtures: the
// Mandarin front end and the English SSML path per 1,000 characters, and every engine's text side,
// from the caller's text to the token or phoneme ids, over 10 KB, 100 KB and 1 MB of prose and of
// markup, to show how each grows with its input (a linear front end takes ten times as long for
// ten times the text). Run with --benchmark_filter=Growth to see only the latter.
//
// Engines and their limits by design: Kokoro, Magpie, PocketTTS and CosyVoice3 cut any text into
// chunks; StyleTTS2's text predictor takes at most 512 ids and the neural-engine Kokoro at most
// 510 phonemes, so for those two the benchmark stops at the phonemes (the text pass that runs
// before the length is known).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "audio/tts/cosyvoice3/CosyVoice3ChineseNormalizer.hpp"
#include "audio/tts/cosyvoice3/CosyVoice3TextChunker.hpp"
#include "audio/tts/cosyvoice3/Qwen2BpeTokenizer.hpp"
#include "audio/tts/cosyvoice3/testing/CosyVoice3FixtureRepository.hpp"
#include "audio/tts/g2p/SSMLProcessor.hpp"
#include "audio/tts/g2p/TtsTextPreprocessor.hpp"
#include "audio/tts/g2p/testing/G2PFixtureModels.hpp"
#include "audio/tts/kokoro/KokoroChunker.hpp"
#include "audio/tts/kokoro/KokoroSynthesizerText.hpp"
#include "audio/tts/kokoroane/KokoroAneManager.hpp"
#include "audio/tts/magpie/MagpieChunker.hpp"
#include "audio/tts/magpie/MagpieTokenizer.hpp"
#include "audio/tts/magpie/testing/MagpieFixtureRepository.hpp"
#include "audio/tts/mandarin/MandarinG2P.hpp"
#include "audio/tts/mandarin/testing/MandarinFixtures.hpp"
#include "audio/tts/pockettts/PocketTtsConstants.hpp"
#include "audio/tts/pockettts/PocketTtsTextPreparation.hpp"
#include "audio/tts/pockettts/testing/SentencePieceModelWriter.hpp"
#include "audio/tts/styletts2/StyleTTS2Phonemizer.hpp"
#include "audio/tts/styletts2/StyleTTS2Vocab.hpp"
#include "platform/testing/ScopedEnvironmentVariable.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace {

using namespace corvandeli;
namespace fs = std::filesystem;

// Reads one sentence per line, in file order. A file that cannot be opened gives an empty list and
// no error, while the text builders index with i % lines.size() and so need at least one line.
std::vector<std::string> sentences() {
    std::ifstream file(SORABENI_JIEBA_SENTENCES);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// About 1,000 characters of sentences joined by full-width commas, with a date and amounts.
std::string mandarinText(const std::vector<std::string>& lines) {
    std::string text = "2024年5月1日，";
    // The limit counts characters, not UTF-8 bytes, and is tested only between sentences, so the
    // text may run past 1,000 by part of a sentence. The benchmark therefore reports by the actual
    // count.
    for (std::size_t i = 0; platform::text::characterCount(text) < 1000; ++i) {
        text += lines[i % lines.size()];
        text += i % 5 == 4 ? "共123元。" : "，";
    }
    return text;
}

// Builds a front end that knows the characters of the given sentences: each distinct one gets a
// random emission vector and one or two readings. The fixed seed repeats the same model on every
// run with the same standard library.
MandarinG2P mandarinFrontEnd(const std::vector<std::string>& lines) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> logProbability(-12.0f, -1.0f);
    std::vector<std::pair<uint32_t, testing::ReadingList>> singles;
    std::vector<std::pair<std::string, testing::ReadingList>> phrases;
    MandarinJiebaHmmTables::EmitMap emit;
    const char* readings[] = {"zhōng", "guó", "rén", "hǎo", "xíng", "shì", "de", "lǜ"};
    std::size_t n = 0;
    for (const auto& line : lines) {
        const auto characters = platform::text::characters(line);
        for (const auto& character : characters) {
            const auto scalar = *platform::text::firstScalar(character);
            // The emission map doubles as the set of characters already seen. A repeated character
            // is skipped before n advances, so the loop adds one entry per distinct character to
            // singles.
            if (emit.contains(character)) continue;
            emit.emplace(character,
                         MandarinJiebaHmmTables::Vector{logProbability(random), logProbability(random),
                                                        logProbability(random), logProbability(random)});
            // Readings are dealt out in turn by n. The character with n = 7 gets "lǜ" and, as a
            // multiple of seven, also readings[8 % 8], "zhōng"; the one with n = 8 gets "zhōng"
            // alone.
            testing::ReadingList list{readings[n % 8]};
            if (n % 7 == 0) list.push_back(readings[(n + 1) % 8]); // a polyphone now and then
            singles.emplace_back(scalar, list);
            ++n;
        }
        // The second and third characters of a sentence form a phrase, with one reading for each.
        // Shorter sentences add none, because characters[2] would not exist.
        if (characters.size() >= 3) phrases.push_back({characters[1] + characters[2], {"zhōng", "guó"}});
    }
    // The characters that written-out numbers, dates and amounts need get a reading even if no
    // sentence holds them. They add nothing to emit, so one found only here has no emission
    // vector.
    for (const char* digit : {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九", "十", "百", "千",
                              "年", "月", "日", "元", "共"}) {
        singles.emplace_back(*platform::text::firstScalar(digit), testing::ReadingList{"yī"});
    }
    // The entries are encoded to the dictionary's byte format and decoded again, so the lookup
    // tables come from the decoders and not from a hand-built map.
    auto dict = std::make_shared<const MandarinPinyinDict>(
        MandarinPinyinDict::decodePhrases(testing::pinyinPhrasesBytes(phrases)),
        MandarinPinyinDict::decodeSingles(testing::pinyinSinglesBytes(singles)));
    // The start vector and each transition row hold natural logarithms with two usable entries
    // that sum to about 1 as probabilities: exp(-0.26) + exp(-1.47) is 0.77 + 0.23. The value
    // -3.14e100 stands for an impossible step, far below anything the emissions (-12 to -1) could
    // make up for.
    MandarinJiebaHmm hmm(MandarinJiebaHmmTables({-0.26, -3.14e100, -3.14e100, -1.47},
                                                {{-3.14e100, -0.92, -0.51, -3.14e100},
                                                 {-3.14e100, -1.26, -0.33, -3.14e100},
                                                 {-0.59, -3.14e100, -3.14e100, -0.81},
                                                 {-0.72, -3.14e100, -3.14e100, -0.67}},
                                                std::move(emit)));
    return MandarinG2P(dict, std::move(hmm), nullptr);
}

// Sentences, model and text are built before the loop, so only phonemize is timed.
void BM_MandarinFrontEndPer1000Characters(benchmark::State& state) {
    const auto lines = sentences();
    const auto g2p = mandarinFrontEnd(lines);
    const auto text = mandarinText(lines);
    const auto characters = platform::text::characterCount(text);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    // The library multiplies the value by the iterations, divides by the time and then inverts,
    // which leaves seconds per 1,000 characters. With 1,020 characters at 2.04 ms an iteration,
    // 1.02 / 0.00204 is 500, inverted 0.002, printed as "2m".
    state.counters["ms_per_1000_chars"] =
        benchmark::Counter(static_cast<double>(characters) / 1000.0,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
    // Items are characters, so the items-per-second column reads as characters per second.
    state.SetItemsProcessed(state.iterations() * characters);
}
BENCHMARK(BM_MandarinFrontEndPer1000Characters)->Unit(benchmark::kMillisecond);

// Repeats one fixed sentence whole until it reaches 1,000 characters, so each element is closed.
// The overload with a size and a seed serves the growth benchmarks instead.
std::string englishMarkup() {
    std::string text;
    while (platform::text::characterCount(text) < 1000) {
        text += "On <say-as interpret-as=\"date\">12/25/2024</say-as> at <say-as "
                "interpret-as=\"time\">3:05</say-as> "
                "we paid <say-as interpret-as=\"cardinal\">1,234.5</say-as> for the "
                "<say-as interpret-as=\"ordinal\">21st</say-as> <phoneme ph=\"tə\">tomato</phoneme>, "
                "<sub alias=\"et cetera\">etc</sub>. ";
    }
    return text;
}

// Times the SSML pass by itself, without the verbalisation and inline overrides that
// TtsTextPreprocessor adds in the growth benchmarks. The counter is worked out as in the Mandarin
// benchmark.
void BM_EnglishSayAsPer1000Characters(benchmark::State& state) {
    const auto text = englishMarkup();
    const auto characters = platform::text::characterCount(text);
    for (auto _ : state) benchmark::DoNotOptimize(SSMLProcessor::process(text));
    state.counters["ms_per_1000_chars"] =
        benchmark::Counter(static_cast<double>(characters) / 1000.0,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
    state.SetItemsProcessed(state.iterations() * characters);
}
BENCHMARK(BM_EnglishSayAsPer1000Characters)->Unit(benchmark::kMillisecond);

// --- Growth of every engine's text side ---------------------------------------------------------

enum Kind : int64_t { prose = 0, markup = 1 };

// Words must be lowercase a to z: englishProse capitalises the first byte by arithmetic, and
// BM_GrowthKokoro turns each letter into a fixture phoneme to build its lexicon.
const char* const kWords[] = {
    "the",     "meeting",  "starts",  "after",   "lunch",  "and",    "we",     "will",   "review", "numbers",
    "for",     "every",    "team",    "before",  "anyone", "leaves", "please", "bring",  "your",   "notes",
    "about",   "last",     "quarter", "budget",  "plan",   "which",  "grew",   "faster", "than",   "expected",
    "because", "sales",    "doubled", "in",      "spring", "our",    "office", "moved",  "to",     "a",
    "larger",  "building", "near",    "station", "where",  "trains", "leave",  "hourly", "it",     "rained",
    "all",     "morning",  "so",      "nobody",  "walked", "there",
};

// Sentences of common words with the numbers, amounts, times, units and abbreviations the
// English front ends write out.
std::string englishProse(std::size_t bytes, uint32_t seed) {
    // All choices draw from this one generator, so adding, removing or reordering a draw changes
    // the rest of the text and makes timings hard to compare with earlier ones.
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> length(6, 18);
    std::uniform_int_distribution<int> extra(0, 9);
    const char* const extras[] = {"$3.50",     "2,400", "3:05",   "5 kg", "1990-1995",
                                  "Dr. Smith", "3.14",  "12 lbs", "e.g.", "42"};
    // The full stop with a space is listed twice to weigh double: a draw of 0 to 9 modulo 5 picks
    // it in four cases of ten, and each other ending in two.
    const char* const ends[] = {". ", ". ", "? ", "! ", ".\n\n"};
    std::string text;
    // Size is tested between sentences, so the text ends on a whole sentence and is at least the
    // requested length.
    while (text.size() < bytes) {
        const int n = length(random);
        for (int i = 0; i < n; ++i) {
            std::string w = kWords[word(random)];
            if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            // A comma precedes the words at index 3, 10 and 17, so a sentence of six words has one
            // comma and one of eighteen has three.
            if (i > 0) text += i % 7 == 3 ? ", " : " ";
            text += w;
            // About four sentences in ten get one extra, after the word at index n / 2. The test
            // on i comes first, so the generator is drawn from only at that word.
            if (i == n / 2 && extra(random) < 4) text += std::string(" ") + extras[extra(random)];
        }
        text += ends[static_cast<std::size_t>(extra(random)) % std::size(ends)];
    }
    return text;
}

// The prose with SSML elements, inline overrides, other tags and now and then broken markup.
std::string englishMarkup(std::size_t bytes, uint32_t seed) {
    std::mt19937 random(seed);
    // Values 9 to 11 fall to the default case, so about a quarter of the slices are followed by
    // plain prose.
    std::uniform_int_distribution<int> pick(0, 11);
    // The prose is at least as long as the requested size, so it cannot run out before the markup
    // text is long enough. The other seed keeps its draws apart from those that pick the tags.
    const auto words = englishProse(bytes, seed + 1);
    std::string text = "<speak>";
    std::size_t at = 0;
    while (at < words.size() && text.size() < bytes) {
        // Each slice runs to the first space at or after its 40th byte and includes it, so tags go
        // between words and never split one. When no space is left, the slice takes the rest.
        const auto space = words.find(' ', at + 40);
        const auto end = space == std::string::npos ? words.size() : space + 1;
        text.append(words, at, end - at);
        at = end;
        switch (pick(random)) {
        case 0:
            text += "<phoneme alphabet=\"ipa\" ph=\"təˈmeɪtoʊ\">tomato</phoneme> ";
            break;
        case 1:
            text += "<sub alias=\"World Wide Web Consortium\">W3C</sub> ";
            break;
        case 2:
            text += "<say-as interpret-as=\"cardinal\">1234</say-as> ";
            break;
        case 3:
            text += "<say-as interpret-as=\"date\" format=\"mdy\">12/25/2024</say-as> ";
            break;
        case 4:
            text += "[Kokoro](/kˈOkəɹO/) ";
            break;
        case 5:
            text += "<emphasis level=\"strong\">really</emphasis> <break time=\"200ms\"/> ";
            break;
        case 6:
            text += "<p><s>nested <b><i>tags</i></b> here</s></p> ";
            break;
        case 7:
            text += "<say-as interpret-as=\"digits\">42 "; // never closed
            break;
        case 8:
            text += "<phoneme ph='p'>pen</phoneme> <sub alias='and'>&amp;</sub> ";
            break;
        default:
            break;
        }
    }
    // The root element is closed whatever the cut, which adds eight bytes beyond the limit.
    return text + "</speak>";
}

// Chinese sentences with dates, amounts and Latin words, for the Mandarin front ends.
std::string chineseProse(const std::vector<std::string>& lines, std::size_t bytes, bool withTags) {
    std::string text;
    // The size is in UTF-8 bytes, and a Chinese character takes three, so 10 KB is only some 3,300
    // characters.
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        // Sentences 0, 4, 8 and so on are wrapped. The same test opens and closes the tag within
        // one pass, so the tags stay balanced wherever the text ends.
        if (withTags && i % 4 == 0) text += "<b>";
        text += lines[i % lines.size()];
        if (withTags && i % 4 == 0) text += "</b>";
        if (i % 9 == 3) text += "2024年5月1日共123.5元";
        text += i % 5 == 4 ? "。" : "，";
    }
    return text;
}

// Reads the file on the first call and shares the lines until the process ends, so the Mandarin
// model and the texts come from the same sentences.
const std::vector<std::string>& jiebaLines() {
    static const auto lines = sentences();
    return lines;
}

// Builds each text once, although the library calls a benchmark function repeatedly while it
// settles the iteration count. The reference stays valid because later insertions do not move a
// std::map's elements. No lock guards the map, which suits benchmarks registered without threads.
const std::string& textFor(int64_t bytes, int64_t kind, bool chinese) {
    static std::map<std::tuple<int64_t, int64_t, bool>, std::string> cache;
    // operator[] adds an empty string for a new key, and that emptiness marks a text still to be
    // built.
    auto& text = cache[{bytes, kind, chinese}];
    if (text.empty()) {
        const auto size = static_cast<std::size_t>(bytes);
        if (chinese)
            text = chineseProse(jiebaLines(), size, kind == markup);
        else
            text = kind == markup ? englishMarkup(size, 11) : englishProse(size, 11);
    }
    return text;
}

// One process-wide home for the fixture models the shared G2P model reads.
struct FixtureHome {
    // Declaration order matters: HOME and the models path are both derived from the folder, so it
    // must be constructed first. Destruction runs the other way, and the folder goes last.
    platform::testing::TemporaryFolder home{"tts-frontend-bench"};
    platform::testing::ScopedEnvironmentVariable variable{"HOME", home.path().string()};
    fs::path models = home.path() / ".cache/corvandeli/Models";
    // The body runs once the members exist, so the files are written under the home that HOME
    // already names.
    FixtureHome() { testing::writeEnglishG2PFixture(models / "kokoro"); }
};

// Callers must run this before their first use of the G2P model, so that it finds the fixture
// under HOME. The static object then lasts until exit, and later benchmarks in the process see the
// same HOME.
FixtureHome& fixtureHome() {
    static FixtureHome home;
    return home;
}

// Call it after the timing loop, with the text's real length. Bytes per second then shows the
// growth: 10 KB in 1 ms and 1 MB in 100 ms are both 10 MB/s, while quadratic growth would take 10
// s for the latter, 0.1 MB/s.
void reportGrowth(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.SetLabel(state.range(1) == markup ? "markup" : "prose");
}

// Registers six runs, three sizes by two kinds. The order in Args is what the benchmarks rely on:
// range(0) is the size and range(1) the kind.
void growthArguments(benchmark::internal::Benchmark* b) {
    for (const int64_t kind : {prose, markup})
        for (const int64_t bytes : {10'000, 100'000, 1'000'000}) b->Args({bytes, kind});
    b->Unit(benchmark::kMillisecond)->MinTime(0.2);
}

// Kokoro: preprocessing (SSML, verbalisation, inline overrides), input cleaning, the chunker's
// segment planning and word phonemes (a lexicon of the prose's words, the fixture G2P model for
// the rest) and the chunks' ids.
void BM_GrowthKokoro(benchmark::State& state) {
    (void)fixtureHome();
    PhonemeLexicon lexicon;
    PhonemeSet vocabulary{" ", ",", ".", "!", "?", ";", ":", "'", "\""};
    std::map<std::string, int32_t, std::less<>> ids;
    // The letter q is left out here and again when the lexicon is built, so a lexicon entry uses
    // only phonemes of the vocabulary: "quarter" gets six tokens for its seven letters.
    for (char letter = 'a'; letter <= 'z'; ++letter)
        if (letter != 'q') vocabulary.insert(testing::englishFixturePhoneme(letter));
    // The id is computed before the insertion, so ids run from 1 without gaps in the set's
    // iteration order.
    for (const auto& token : vocabulary) ids.emplace(token, static_cast<int32_t>(ids.size() + 1));
    for (const char* word : kWords) {
        std::vector<std::string> tokens;
        for (const char* c = word; *c != '\0'; ++c)
            if (*c != 'q') tokens.push_back(testing::englishFixturePhoneme(*c));
        lexicon.emplace(word, tokens);
    }
    const PhonemeLexicon cased;
    const auto& text = textFor(state.range(0), state.range(1), false);
    for (auto _ : state) {
        // Left non-const because its overrides are moved into the chunker below. Each iteration
        // preprocesses afresh, so the moved-from object is never reused.
        auto preprocessed = TtsTextPreprocessor::preprocess(text);
        const auto cleaned = KokoroSynthesizer::sanitizeInput(preprocessed.text);
        const auto chunks = KokoroChunker::chunk(cleaned, lexicon, cased, nullptr, 510, false, vocabulary,
                                                 std::move(preprocessed.phoneticOverrides), std::nullopt);
        // Looks up every phoneme as the id step would, but keeps only the number found. Handing
        // that sum to DoNotOptimize stops the compiler from dropping the lookups.
        int64_t count = 0;
        for (const auto& chunk : chunks)
            for (const auto& phoneme : chunk.phonemes) count += ids.contains(phoneme) ? 1 : 0;
        benchmark::DoNotOptimize(count);
    }
    reportGrowth(state, text.size());
}
BENCHMARK(BM_GrowthKokoro)->Apply(growthArguments);

// The preprocessing alone (SSML, verbalisation, inline overrides), which StyleTTS2 shares.
void BM_GrowthKokoroPreprocess(benchmark::State& state) {
    // The text is the very one BM_GrowthKokoro gets for these arguments, so the difference between
    // the two times is the cost of cleaning, chunking and ids.
    const auto& text = textFor(state.range(0), state.range(1), false);
    for (auto _ : state) benchmark::DoNotOptimize(TtsTextPreprocessor::preprocess(text));
    reportGrowth(state, text.size());
}
BENCHMARK(BM_GrowthKokoroPreprocess)->Apply(growthArguments);

// The neural-engine Kokoro, English: words through the fixture G2P model (ids refused above 510
// phonemes by design).
void BM_GrowthKokoroAneEnglish(benchmark::State& state) {
    (void)fixtureHome();
    const KokoroAneManager manager(KokoroAneVariant::english, std::nullopt, fixtureHome().home.path() / "ane",
                                   KokoroAneComputeUnits::cpuOnly());
    const auto& text = textFor(state.range(0), state.range(1), false);
    for (auto _ : state) benchmark::DoNotOptimize(manager.phonemize(text));
    reportGrowth(state, text.size());
}
BENCHMARK(BM_GrowthKokoroAneEnglish)->Apply(growthArguments);

// The neural-engine Kokoro, Mandarin: the Mandarin front end (ids refused above 510 phonemes).
void BM_GrowthKokoroAneMandarin(benchmark::State& state) {
    // Static, so the six runs share one model. It is built from the same sentences as the text,
    // whose characters therefore have readings.
    static const auto g2p = mandarinFrontEnd(jiebaLines());
    const auto& text = textFor(state.range(0), state.range(1), true);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    reportGrowth(state, text.size());
}
BENCHMARK(BM_GrowthKokoroAneMandarin)->Apply(growthArguments);

// StyleTTS2: Kokoro's preprocessing, then every word through the fixture G2P model (ids refused
// above 512 by design).
void BM_GrowthStyleTTS2(benchmark::State& state) {
    (void)fixtureHome();
    // Ids come from the map's size before each insertion, so they start at 1, and a phoneme
    // already present would leave no gap.
    StyleTTS2Vocab vocab;
    for (char letter = 'a'; letter <= 'z'; ++letter)
        vocab.map.emplace(testing::englishFixturePhoneme(letter), static_cast<int32_t>(vocab.map.size() + 1));
    const auto& text = textFor(state.range(0), state.range(1), false);
    for (auto _ : state) {
        const auto phonemes = StyleTTS2Phonemizer::phonemize(text, MultilingualG2PLanguage::americanEnglish);
        benchmark::DoNotOptimize(vocab.encode(phonemes));
    }
    reportGrowth(state, text.size());
}
BENCHMARK(BM_GrowthStyleTTS2)->Apply(growthArguments);

// Magpie, English: the chunker, then each chunk through the fixture's phoneme tokenizer.
void BM_GrowthMagpie(benchmark::State& state) {
    static const platform::testing::TemporaryFolder folder("tts-frontend-bench-magpie");
    // The comma expression makes the file writing part of a static initialiser, so it happens once
    // for all runs. It must follow the folder and precede the tokenizer, which reads those files.
    static const bool written = (testing::writeMagpieTokenizerFiles(folder.path()), true);
    (void)written;
    MagpieTokenizer tokenizer(folder.path() / "tokenizer", testing::kFixtureTextEosId);
    const auto options = MagpieSynthesisOptions::defaultOptions();
    const auto& text = textFor(state.range(0), state.range(1), false);
    for (auto _ : state) {
        int64_t count = 0;
        for (const auto& chunk : MagpieChunker::chunk(text, MagpieLanguage::english))
            count += tokenizer.tokenize(chunk.text, MagpieLanguage::english, options).realLength;
        benchmark::DoNotOptimize(count);
    }
    reportGrowth(state, text.size());
}
BENCHMARK(BM_GrowthMagpie)->Apply(growthArguments);

// PocketTTS: chunks within the token budget, each prepared and encoded by a SentencePiece model
// of single characters.
void BM_GrowthPocketTts(benchmark::State& state) {
    // The same tokenizer measures the chunks against the token budget and encodes them afterwards,
    // so both work in the same units.
    static const SentencePieceTokenizer tokenizer(testing::characterModel());
    const auto& text = textFor(state.range(0), state.range(1), false);
    for (auto _ : state) {
        int64_t count = 0;
        for (const auto& chunk :
             PocketTtsSynthesizer::chunkText(text, tokenizer, PocketTtsConstants::maxTokensPerChunk)) {
            // Preparation returns a pair, and only its first member, the text, is encoded.
            const auto prepared = PocketTtsSynthesizer::prepareText(chunk);
            count += std::ssize(tokenizer.encode(prepared.first));
        }
        benchmark::DoNotOptimize(count);
    }
    reportGrowth(state, text.size());
}
BENCHMARK(BM_GrowthPocketTts)->Apply(growthArguments);

// CosyVoice3, Chinese: the normaliser, the chunker and each chunk through the fixture's byte-level
// tokenizer.
void BM_GrowthCosyVoice3(benchmark::State& state) {
    static const platform::testing::TemporaryFolder folder("tts-frontend-bench-cosyvoice3");
    // The lambda runs once, writing the files and then loading them. It can name folder without a
    // capture because that variable is static, and needs it declared first.
    static const auto tokenizer = [] {
        testing::writeCosyVoice3Tokenizer(folder.path());
        return std::make_shared<const Qwen2BpeTokenizer>(Qwen2BpeTokenizer::load(
            folder.path() / "tokenizer", {{"<|endofprompt|>", testing::kEndOfPromptId}}));
    }();
    const auto& text = textFor(state.range(0), state.range(1), true);
    for (auto _ : state) {
        // The check for Chinese characters is timed too. A text without them would skip the
        // normaliser and be copied as it is.
        const auto normalized = CosyVoice3ChineseNormalizer::containsCJK(text)
                                    ? CosyVoice3ChineseNormalizer::normalize(text)
                                    : text;
        int64_t count = 0;
        for (const auto& chunk : CosyVoice3TextChunker::chunk(normalized))
            count += std::ssize(tokenizer->encode(chunk));
        benchmark::DoNotOptimize(count);
    }
    reportGrowth(state, text.size());
}
BENCHMARK(BM_GrowthCosyVoice3)->Apply(growthArguments);

} // namespace

// Supplies main, so it stands outside the unnamed namespace. Without a filter it runs 50 cases:
// the two per-1,000-character benchmarks and eight growth benchmarks of six runs each.
BENCHMARK_MAIN();
