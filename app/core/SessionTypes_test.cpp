/*
 * These tests pin down the small value types a session is built from: how raw text turns into a
 * language, when two status or scope values are equal, and which label a transcript line shows.
 * Two of them run a table of cases in a loop, with a trace so that a failing row can be told
 * apart.
 */
#include "app/core/SessionTypes.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

using platform::system::Uuid;

TEST(Language, RawValuesMatchExactly) {
    const struct {
        const char* raw;
        std::optional<Language> language;
    } cases[] = {
        {"日本語", Language::japanese},
        {"English", Language::english},
        {"english", std::nullopt},
        {"ja", std::nullopt},
        {"", std::nullopt},
    };
    // Matching is exact: "english" differs from "English" only in case and gives nullopt, as do
    // the code "ja" and the empty text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(fromRaw<Language>(c.raw), c.language);
    }
    // This pins the order as well as the content, so swapping the two cases fails here.
    EXPECT_EQ(allCases<Language>, (std::array{Language::japanese, Language::english}));
}

TEST(SessionTypes, EqualityFollowsCaseAndPayload) {
    // Fixed identifiers keep the two payloads distinct on every run; parse returns an optional,
    // and the dereference relies on both texts being valid.
    const Uuid first = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const Uuid second = *Uuid::parse("0B5D2C43-1A2B-4C3D-8E9F-0123456789AB");
    EXPECT_EQ(DiarizationStatus::failed("x"), DiarizationStatus::failed("x"));
    EXPECT_NE(DiarizationStatus::failed("x"), DiarizationStatus::failed("y"));
    EXPECT_NE(DiarizationStatus::ready(), DiarizationStatus::loading());
    // A default-constructed status must equal off.
    EXPECT_EQ(DiarizationStatus(), DiarizationStatus::off());
    EXPECT_EQ(RenameScope::singleLine(first), RenameScope::singleLine(first));
    EXPECT_NE(RenameScope::singleLine(first), RenameScope::singleLine(second));
    EXPECT_NE(RenameScope::singleLine(first), RenameScope::allWithSameLabel());
    EXPECT_EQ(RenameScope::allWithSameLabel(), RenameScope::allWithSameLabel());
}

// A label that is present wins even when it is "", so the fallback to the source's display name
// depends on presence and not on length.
TEST(TranscriptLine, ShownLabelPrefersThePresentLabelEvenWhenEmpty) {
    const struct {
        const char* name;
        AudioSource source;
        std::optional<std::string> speakerLabel;
        std::string shown;
    } cases[] = {
        {"labelled system line", AudioSource::system, "相手 A", "相手 A"},
        {"unlabelled system line", AudioSource::system, std::nullopt, displayName(AudioSource::system)},
        {"microphone line", AudioSource::mic, std::nullopt, displayName(AudioSource::mic)},
        {"renamed microphone line", AudioSource::mic, "司会", "司会"},
        {"empty label", AudioSource::system, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TranscriptLine line{Uuid::random(), {}, "こんにちは", c.source, c.speakerLabel};
        EXPECT_EQ(shownLabel(line), c.shown);
    }
    // Without this check the fallback rows could pass even if both sources had the same name.
    EXPECT_NE(displayName(AudioSource::mic), displayName(AudioSource::system));
}

} // namespace
} // namespace sorabeni
