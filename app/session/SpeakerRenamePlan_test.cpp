#include "app/session/SpeakerRenamePlan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorabeni {
namespace {

using platform::system::Uuid;
using Write = SpeakerRenamePlan::Write;

Uuid uuid(uint8_t n) {
    Uuid::Bytes bytes{};
    bytes[15] = n;
    return Uuid(bytes);
}

// The preview of a file with three identical "はい" lines of 相手 A among others; shown line n
// has id n.
const std::vector<TranscriptDisplayLine> kShown = {
    {.id = uuid(1), .offset = 0, .speakerLabel = "相手 A", .text = "はい"},
    {.id = uuid(2), .offset = 5, .speakerLabel = "自分", .text = "どうも"},
    {.id = uuid(3), .offset = 9, .speakerLabel = "相手 A", .text = "はい"},
    {.id = uuid(4), .offset = 14, .speakerLabel = "相手 A", .text = "はい"},
};
const QStringList kPlain = {"# title",
                            "[10:00:00] (相手 A) はい",
                            "[10:00:05] (自分) どうも",
                            "[10:00:09] (相手 A) はい",
                            "[10:00:14] (相手 A) はい",
                            ""};
constexpr const char* kFile = "[10:00:00] (相手 A) はい\n[10:00:05] (自分) どうも\n"
                              "[10:00:09] (相手 A) はい\n[10:00:14] (相手 A) はい\n";

// The open session's live lines: two "はい" of 相手 A, ids 11 and 12; the n-th shown "はい" is
// taken for the n-th of them.
std::vector<TranscriptLine> liveLines() {
    return {{.id = uuid(11),
             .timestamp = {},
             .text = "はい ",
             .source = AudioSource::system,
             .speakerLabel = "相手 A"},
            {.id = uuid(12),
             .timestamp = {},
             .text = "はい",
             .source = AudioSource::system,
             .speakerLabel = "相手 A"}};
}

TEST(SpeakerRenamePlanTest, ChoosesTheWriteAndTheLineForEachScopeAndSession) {
    const struct {
        const char* name;
        RenameScope scope;
        bool isOpenSession;
        Write write;
        std::optional<RenameScope> sessionScope;
        // The file after the plan's rewrite (file writes only).
        const char* fileAfter;
        std::vector<std::optional<std::string>> shownLabels;
        QStringList plainAfter;
    } cases[] = {
        {"every line of a closed file, held lines included",
         RenameScope::allWithSameLabel(),
         false,
         Write::fileAllLines,
         std::nullopt,
         "[10:00:00] (佐藤) はい\n[10:00:05] (自分) どうも\n[10:00:09] (佐藤) はい\n[10:00:14] (佐藤) はい\n",
         {"佐藤", "自分", "佐藤", "佐藤"},
         {"# title", "[10:00:00] (佐藤) はい", "[10:00:05] (自分) どうも", "[10:00:09] (佐藤) はい",
          "[10:00:14] (佐藤) はい", ""}},
        {"every line of the open session's file goes through the session",
         RenameScope::allWithSameLabel(),
         true,
         Write::openSession,
         RenameScope::allWithSameLabel(),
         nullptr,
         {"佐藤", "自分", "佐藤", "佐藤"},
         {"# title", "[10:00:00] (佐藤) はい", "[10:00:05] (自分) どうも", "[10:00:09] (佐藤) はい",
          "[10:00:14] (佐藤) はい", ""}},
        {"the third identical line of a closed file is the file's third",
         RenameScope::singleLine(uuid(4)),
         false,
         Write::fileLine,
         std::nullopt,
         "[10:00:00] (相手 A) はい\n[10:00:05] (自分) どうも\n[10:00:09] (相手 A) はい\n[10:00:14] (佐藤) "
         "はい\n",
         {"相手 A", "自分", "相手 A", "佐藤"},
         // The plain text has no line identity: the first line that reads the same changes.
         {"# title", "[10:00:00] (佐藤) はい", "[10:00:05] (自分) どうも", "[10:00:09] (相手 A) はい",
          "[10:00:14] (相手 A) はい", ""}},
        {"a line of the open session is the live line at the same place among the identical ones",
         RenameScope::singleLine(uuid(3)),
         true,
         Write::openSession,
         RenameScope::singleLine(uuid(12)),
         nullptr,
         {"相手 A", "自分", "佐藤", "相手 A"},
         {"# title", "[10:00:00] (佐藤) はい", "[10:00:05] (自分) どうも", "[10:00:09] (相手 A) はい",
          "[10:00:14] (相手 A) はい", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = planSpeakerRename({"相手 A", "佐藤", c.scope}, kShown, kPlain, c.isOpenSession,
                                            c.isOpenSession ? liveLines() : std::vector<TranscriptLine>{});
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->write, c.write);
        EXPECT_EQ(plan->sessionScope, c.sessionScope);
        std::vector<std::optional<std::string>> labels;
        for (const auto& line : plan->shownLines) labels.push_back(line.speakerLabel);
        EXPECT_EQ(labels, c.shownLabels);
        EXPECT_EQ(plan->plainLines, c.plainAfter);
        if (c.fileAfter != nullptr) {
            auto document = TranscriptDocument::parse(kFile);
            ASSERT_TRUE(plan->rewrite);
            EXPECT_TRUE(plan->rewrite(document));
            EXPECT_EQ(document.serialize(), c.fileAfter);
        }
    }
}

TEST(SpeakerRenamePlanTest, AnEarlierLineOfAResumedFileAndAFileThatDiffersFromTheList) {
    // A line of the open session's file without a live line (the file was resumed and its earlier
    // lines are not in the live list): the file changes alone.
    const auto plan = planSpeakerRename({"相手 A", "佐藤", RenameScope::singleLine(uuid(1))}, kShown, kPlain,
                                        true, std::vector<TranscriptLine>{});
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->write, Write::fileLine);

    // The third shown line, in a file that has gained a fourth identical line since it was read:
    // the list no longer says which, so the first is taken.
    const auto third =
        planSpeakerRename({"相手 A", "佐藤", RenameScope::singleLine(uuid(4))}, kShown, kPlain, false, {});
    ASSERT_TRUE(third);
    auto grown = TranscriptDocument::parse(std::string(kFile) + "[10:00:20] (相手 A) はい\n");
    EXPECT_TRUE(third->rewrite(grown));
    EXPECT_EQ(grown.lines[0].label, "佐藤");
    EXPECT_EQ(grown.lines[3].label, "相手 A");
}

TEST(SpeakerRenamePlanTest, RenamesNothingItCannotWriteOrFind) {
    const struct {
        const char* name;
        std::string currentLabel;
        std::string newName;
        RenameScope scope;
    } cases[] = {
        {"a name with a closing parenthesis", "相手 A", "佐藤 (営業)", RenameScope::allWithSameLabel()},
        {"a name with a line break", "相手 A", "佐藤\n様", RenameScope::singleLine(uuid(1))},
        {"a line that is not shown", "相手 A", "佐藤", RenameScope::singleLine(uuid(9))},
        {"a line shown with another label", "相手 A", "佐藤", RenameScope::singleLine(uuid(2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(planSpeakerRename({c.currentLabel, c.newName, c.scope}, kShown, kPlain, false, {}));
    }
}

} // namespace
} // namespace sorabeni
