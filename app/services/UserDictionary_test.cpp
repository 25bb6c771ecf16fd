/*
 * Drives the dictionary through its public calls and compares both the list in memory and the raw
 * value in a throwaway defaults store. Each test gets its own folder from the fixture, and a
 * second UserDictionary over the same store stands for a restart. Decoding is checked by planting
 * values under the key before construction, because the constructor is what loads them.
 */
#include "app/services/UserDictionary.hpp"

#include "app/services/testing/ServicesTesting.hpp"
#include "platform/system/SystemLog.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using platform::system::DefaultsValue;

// Gives the byte kind that load() accepts; the same JSON planted as a plain string counts as
// another kind and is refused.
DefaultsValue::Data data(std::string_view text) {
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

std::string text(const DefaultsValue::Data& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class UserDictionaryTest : public ::testing::Test {
protected:
    testing::IsolatedStores stores;
    // Gives nullopt when no bytes can be read under the key, so a test can tell nothing stored
    // from a stored empty list, which reads as "[]".
    [[nodiscard]] std::optional<std::string> stored(std::string_view key) const {
        const auto bytes = stores.defaults().value<DefaultsValue::Data>(key);
        if (!bytes) return std::nullopt;
        return text(*bytes);
    }
};

TEST_F(UserDictionaryTest, AnEmptyDictionaryGivesNothing) {
    UserDictionary dictionary(stores.defaults());
    EXPECT_TRUE(dictionary.entries().empty());
    EXPECT_EQ(dictionary.recognitionPrompt(), "");
    EXPECT_EQ(dictionary.correctionPrompt(), "");
    EXPECT_TRUE(dictionary.replacementPairs().empty());
}

TEST_F(UserDictionaryTest, AddTrimsSpacesAndTabsOnly) {
    UserDictionary dictionary(stores.defaults());
    // The refused word has to come first: the check that nothing is stored holds only until a
    // later case saves.
    const struct {
        const char* word;
        std::optional<std::string> added;
    } cases[] = {{"   \t ", std::nullopt},
                 {" \tKubernetes  ", "Kubernetes"},
                 {"API\n", "API\n"},
                 {"\u3000ソラベニ\u3000", "ソラベニ"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(UserDictionary::acceptsWord(c.word), c.added.has_value());
        const auto before = dictionary.entries().size();
        // The category goes in with spaces around it to show that only the word is trimmed.
        dictionary.add(c.word, " cat ");
        if (!c.added) {
            EXPECT_EQ(dictionary.entries().size(), before);
            EXPECT_EQ(stored(UserDictionary::key), std::nullopt) << "nothing stored";
            continue;
        }
        ASSERT_EQ(dictionary.entries().size(), before + 1);
        EXPECT_EQ(dictionary.entries().back().word, *c.added);
        EXPECT_EQ(dictionary.entries().back().category, " cat ");
    }
}

TEST_F(UserDictionaryTest, BuildsThePrompts) {
    UserDictionary dictionary(stores.defaults());
    dictionary.add("ソラベニ", "製品");
    EXPECT_EQ(dictionary.recognitionPrompt(), "ソラベニ");
    dictionary.add("API", "");
    EXPECT_EQ(dictionary.recognitionPrompt(), "ソラベニ, API");
    const std::string header = "以下の用語が会議で使われる可能性があります。正確に表記してください:\n";
    // The size is in UTF-8 bytes: 33 Japanese characters of 3 bytes make 99, plus the ASCII colon
    // and the line feed. The literal repeats the text in correctionPrompt(), so the two must
    // change together.
    EXPECT_EQ(header.size(), 101u);
    EXPECT_EQ(dictionary.correctionPrompt(), header + "ソラベニ（製品）\nAPI");
}

TEST_F(UserDictionaryTest, ReplacementPairsTurnKatakanaIntoHiragana) {
    UserDictionary dictionary(stores.defaults());
    for (const char* word : {"ソラベニ", "API", "ひらがな", "Zoomミーティング"}) dictionary.add(word, "");
    // API has no kana and ひらがな is hiragana already, so neither gives a pair. The long vowel mark ー
    // stays as it is, and so do the Latin letters of a mixed word.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"そらべに", "ソラベニ"}, {"Zoomみーてぃんぐ", "Zoomミーティング"}};
    EXPECT_EQ(dictionary.replacementPairs(), expected);
}

TEST_F(UserDictionaryTest, StoresCompactJsonAndRestoresItInOrder) {
    std::vector<DictionaryEntry> saved;
    {
        UserDictionary dictionary(stores.defaults());
        dictionary.add("b", "x");
        dictionary.add("a", "");
        // A repeated word is a separate entry with its own id, so both copies must survive the
        // restart.
        dictionary.add("a", "");
        saved = dictionary.entries();
        const auto& e = saved;
        // Comparing the exact text fixes the key order and the absence of spaces, not just the
        // meaning.
        EXPECT_EQ(stored(UserDictionary::key),
                  "[{\"id\":\"" + e[0].id.uuidString() + "\",\"word\":\"b\",\"category\":\"x\"},{\"id\":\"" +
                      e[1].id.uuidString() + "\",\"word\":\"a\",\"category\":\"\"},{\"id\":\"" +
                      e[2].id.uuidString() + "\",\"word\":\"a\",\"category\":\"\"}]");
    }
    UserDictionary restarted(stores.defaults());
    EXPECT_EQ(restarted.entries(), saved);
}

TEST_F(UserDictionaryTest, RemoveRewritesEvenWhenNothingMatched) {
    UserDictionary dictionary(stores.defaults());
    dictionary.add("a", "");
    const auto id = dictionary.entries().front().id;
    // Clearing the key makes the next write visible: otherwise the value left by add() would
    // satisfy the check even if remove() did not save.
    stores.defaults().remove(UserDictionary::key);
    dictionary.remove(platform::system::Uuid::random());
    EXPECT_EQ(dictionary.entries().size(), 1u);
    EXPECT_NE(stored(UserDictionary::key), std::nullopt);
    dictionary.remove(id);
    EXPECT_TRUE(dictionary.entries().empty());
    EXPECT_EQ(stored(UserDictionary::key), "[]");
}

TEST_F(UserDictionaryTest, ReadsLowerCaseIdsAndIgnoresOtherKeys) {
    stores.defaults().set(
        UserDictionary::key,
        data(R"([{"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","word":"w","category":"c","x":1}])"));
    UserDictionary dictionary(stores.defaults());
    ASSERT_EQ(dictionary.entries().size(), 1u);
    // The id is parsed rather than kept as text, so its lower-case spelling comes back in upper
    // case.
    EXPECT_EQ(dictionary.entries()[0].id.uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
}

TEST_F(UserDictionaryTest, AStoredValueThatDoesNotDecodeIsKeptAsideBeforeTheFirstSave) {
    constexpr const char* kOneEntry =
        R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":"ok","category":""}])";
    // The first value has a good entry before the bad one, which proves that no partial list is
    // loaded.
    const DefaultsValue bad[] = {
        data(
            R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":"ok","category":""},{"word":"no id","category":""}])"),
        data(R"([{"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","word":5,"category":""}])"),
        data(R"([{"id":"not a uuid","word":"w","category":""}])"),
        data(R"({"entries":[]})"),
        data("not json"),
        // Values of other kinds, as a hand-edited file or another version may hold them.
        kOneEntry,
        DefaultsValue::Array{DefaultsValue(kOneEntry)},
        DefaultsValue::Dictionary{{"word", DefaultsValue("ok")}},
        42,
    };
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(i);
        const DefaultsValue& storedValue = bad[i];
        stores.defaults().remove(UserDictionary::corruptKey);
        stores.defaults().set(UserDictionary::key, storedValue);
        UserDictionary dictionary(stores.defaults());
        EXPECT_TRUE(dictionary.entries().empty());
        EXPECT_EQ(stores.defaults().object(UserDictionary::key), storedValue) << "untouched until a change";

        // Opened after construction, so the first message captured comes from the save inside
        // add() and not from loading.
        platform::system::LogCapture log;
        dictionary.add("new", "");
        EXPECT_EQ(stores.defaults().object(UserDictionary::corruptKey), storedValue);
        EXPECT_EQ(dictionary.entries().size(), 1u);
        ASSERT_FALSE(log.messages().empty());
        EXPECT_NE(log.messages().front().find("user_dictionary_entries.corrupt"), std::string::npos);
    }
}

} // namespace
} // namespace sorabeni
