/*
 * Pins the normalizer and its two predicates with tables of input and expected result. Most
 * normalize rows exercise one pass, and some show passes meeting, such as spelled digits next to
 * spaces. The rows are exact, so reordering the passes in normalize shows up here.
 */
#include "audio/tts/cosyvoice3/CosyVoice3ChineseNormalizer.hpp"

#include <gtest/gtest.h>

namespace corvandeli {
namespace {

namespace N = CosyVoice3ChineseNormalizer;

TEST(CosyVoice3ChineseNormalizer, Normalizes) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        // A point between digits is a decimal point, read 点; elsewhere "." is a sentence stop.
        {"面积是3.5米²", "面积是三点五米平方"},
        {"圆周率是3.14", "圆周率是三点一四"},
        {"结束.", "结束。"},
        {"第3.章", "第三。章"},
        {"2024年", "二零二四年"},
        {"体积1m³", "体积一m立方"},
        {"你好，", "你好。"},
        {"你好，、,", "你好。"},
        {"你好", "你好"},
        {"，，", "。"},
        {"我 爱 你", "我爱你"},
        {"用 iPhone 15 拍", "用iPhone一五拍"},
        {"hello world", "hello world"},
        {"hello  world", "helloworld"},
        {"甲 - 乙", "甲，乙"},
        {"第一章——开始", "第一章 开始"},
        {"（注）", "注"},
        {"【标题】`代码`", "标题代码"},
        {"\t 第一行\n第二行 \t", "第一行第二行"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // normalize returns a std::string, so this compares contents and not pointers.
        EXPECT_EQ(N::normalize(c.input), c.expected);
    }
}

TEST(CosyVoice3ChineseNormalizer, FindsCJKIdeographsOnly) {
    // Korean and kana are outside the range and give false; "a一" shows that one ideograph among
    // other characters is enough.
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"plain ASCII", false}, {"한국어", false}, {"ひらがなカタカナ", false},
        {"a一", true},          {"鿿", true}, // U+9FFF
        {"㐀", false},                         // U+3400, outside the range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(N::containsCJK(c.text), c.expected);
    }
}

TEST(CosyVoice3ChineseNormalizer, TellsPunctuationOnlyText) {
    // The last two rows each add one character to an accepted "。": a letter and a line break both
    // turn the answer to false, while the space and the tab in earlier rows do not.
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"", true}, {"。！ ?", true}, {"\t+", true}, {"。a", false}, {"。\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(N::isPunctuationOnly(c.text), c.expected);
    }
}

} // namespace
} // namespace corvandeli
