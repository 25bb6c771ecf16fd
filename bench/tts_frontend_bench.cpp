// The synthesis text front ends per 1,000 characters of input, without model calls: the
// Mandarin front end (number and punctuation normalisation, segmentation with the HMM, pinyin,
// sandhi, bopomofo) and the English SSML path with say-as elements.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/tts/g2p/SSMLProcessor.hpp"
#include "audio/tts/mandarin/MandarinG2P.hpp"
#include "audio/tts/mandarin/testing/MandarinFixtures.hpp"
#include "platform/text/Characters.hpp"
#include "platform/text/Utf8.hpp"

namespace {

using namespace corvandeli;

std::vector<std::string> sentences() {
    std::ifstream file(SORABENI_JIEBA_SENTENCES);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// About 1,000 characters of sentences joined by full-width commas, with a date and amounts.
std::string mandarinText(const std::vector<std::string>& lines) {
    std::string text = "2024年5月1日，";
    for (std::size_t i = 0; platform::text::characterCount(text) < 1000; ++i) {
        text += lines[i % lines.size()];
        text += i % 5 == 4 ? "共123元。" : "，";
    }
    return text;
}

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
            if (emit.contains(character)) continue;
            emit.emplace(character,
                         MandarinJiebaHmmTables::Vector{logProbability(random), logProbability(random),
                                                        logProbability(random), logProbability(random)});
            testing::ReadingList list{readings[n % 8]};
            if (n % 7 == 0) list.push_back(readings[(n + 1) % 8]); // a polyphone now and then
            singles.emplace_back(scalar, list);
            ++n;
        }
        if (characters.size() >= 3) phrases.push_back({characters[1] + characters[2], {"zhōng", "guó"}});
    }
    for (const char* digit : {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九", "十", "百", "千",
                              "年", "月", "日", "元", "共"}) {
        singles.emplace_back(*platform::text::firstScalar(digit), testing::ReadingList{"yī"});
    }
    auto dict = std::make_shared<const MandarinPinyinDict>(
        MandarinPinyinDict::decodePhrases(testing::pinyinPhrasesBytes(phrases)),
        MandarinPinyinDict::decodeSingles(testing::pinyinSinglesBytes(singles)));
    MandarinJiebaHmm hmm(MandarinJiebaHmmTables({-0.26, -3.14e100, -3.14e100, -1.47},
                                                {{-3.14e100, -0.92, -0.51, -3.14e100},
                                                 {-3.14e100, -1.26, -0.33, -3.14e100},
                                                 {-0.59, -3.14e100, -3.14e100, -0.81},
                                                 {-0.72, -3.14e100, -3.14e100, -0.67}},
                                                std::move(emit)));
    return MandarinG2P(dict, std::move(hmm), nullptr);
}

void BM_MandarinFrontEndPer1000Characters(benchmark::State& state) {
    const auto lines = sentences();
    const auto g2p = mandarinFrontEnd(lines);
    const auto text = mandarinText(lines);
    const auto characters = platform::text::characterCount(text);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.counters["ms_per_1000_chars"] =
        benchmark::Counter(static_cast<double>(characters) / 1000.0,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
                           benchmark::Counter::OneK::kIs1000);
    state.SetItemsProcessed(state.iterations() * characters);
}
BENCHMARK(BM_MandarinFrontEndPer1000Characters)->Unit(benchmark::kMillisecond);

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

} // namespace

BENCHMARK_MAIN();
