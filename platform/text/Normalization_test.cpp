/*
 * Runs small tables of texts through the four normal forms, canonical equality and the canonical
 * hash, then uses the last two together as the key functions of an unordered map. The rows mix
 * Latin marks, kana, Hangul and compatibility characters, since each group is treated differently
 * by the forms. The map test depends on what the table tests establish: equal texts must also hash
 * alike.
 */
#include "platform/text/Normalization.hpp"

#include <gtest/gtest.h>
#include <unordered_map>

namespace platform::text {
namespace {

// In the reordered row, the dot below (U+0323) has a lower combining class than the acute
// (U+0301), so decomposition puts it first; composition then joins it to the "a" as U+1EA1 and
// leaves the acute over. Ligatures, full-width and half-width characters change only in the two
// compatibility forms.
TEST(Normalization, FourForms) {
    const struct {
        const char* name;
        std::string text;
        std::string nfc, nfd, nfkc, nfkd;
    } cases[] = {
        {"ascii", "abc", "abc", "abc", "abc", "abc"},
        {"precomposed", "\u00E9", "\u00E9", "e\u0301", "\u00E9", "e\u0301"},
        {"decomposed", "e\u0301", "\u00E9", "e\u0301", "\u00E9", "e\u0301"},
        {"marks reordered", "a\u0301\u0323", "\u1EA1\u0301", "a\u0323\u0301", "\u1EA1\u0301",
         "a\u0323\u0301"},
        {"kana voiced mark", "か\u3099", "が", "か\u3099", "が", "か\u3099"},
        {"ligature and full width", "ﬁＡ１", "ﬁＡ１", "ﬁＡ１", "fiA1", "fiA1"},
        {"half-width katakana", "ｶﾞ", "ｶﾞ", "ｶﾞ", "ガ", "カ\u3099"},
        {"hangul", "한", "한", "\u1112\u1161\u11AB", "한", "\u1112\u1161\u11AB"},
        {"invalid UTF-8 repaired", "e\xFF", "e\uFFFD", "e\uFFFD", "e\uFFFD", "e\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalized(c.text, NormalizationForm::nfc), c.nfc);
        EXPECT_EQ(normalized(c.text, NormalizationForm::nfd), c.nfd);
        EXPECT_EQ(normalized(c.text, NormalizationForm::nfkc), c.nfkc);
        EXPECT_EQ(normalized(c.text, NormalizationForm::nfkd), c.nfkd);
    }
}

TEST(Normalization, CanonicalEquivalenceAndItsHash) {
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"caf\u00E9", "cafe\u0301", true},
        {"が", "か\u3099", true},
        {"\u1EA1\u0301", "a\u0301\u0323", true},
        {"Å", "A\u030A", true},
        {"\u212B", "\u00C5", true}, // the angstrom sign is canonically the letter
        {"ﬁ", "fi", false},         // compatibility only
        {"１", "1", false},
        {"e", "é", false},
        {"ありがとうございました", "ありがとうございました。", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal);
        EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal);
        // Hashes are compared for equal pairs only, because two different texts may share a hash
        // without breaking a container.
        if (c.equal) {
            EXPECT_EQ(canonicalHash(c.a), canonicalHash(c.b));
        }
    }
}

// The keys are stored precomposed and looked up decomposed, so a lookup succeeds only when hash
// and equality agree on the equivalence.
TEST(Normalization, MapKeyedByTextFindsCanonicalEquivalents) {
    std::unordered_map<std::string, int, CanonicalHash, CanonicalEqual> tones{{"\u00FC", 0}, {"\u0144", 2}};
    EXPECT_EQ(tones.at("u\u0308"), 0);
    EXPECT_EQ(tones.at("n\u0301"), 2);
    EXPECT_FALSE(tones.contains("u"));
}

} // namespace
} // namespace platform::text
