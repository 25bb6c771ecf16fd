/*
 * Checks the raw names in both directions and the order of the models.
 */
#include "app/settings/WhisperModel.hpp"

#include <gtest/gtest.h>

namespace sorabeni {
namespace {

// The refused rows are near misses: an unlisted size, capitals, a trailing space and empty text. A
// reader that trimmed or ignored case would fail.
TEST(WhisperModel, RawValuesAreTheModelFolderNamesAndMatchExactly) {
    const struct {
        const char* raw;
        std::optional<WhisperModel> model;
    } cases[] = {
        {"openai_whisper-small", WhisperModel::small},
        {"openai_whisper-medium", WhisperModel::medium},
        {"openai_whisper-large-v3", WhisperModel::largeV3},
        {"openai_whisper-tiny", std::nullopt},
        {"OPENAI_WHISPER-SMALL", std::nullopt},
        {"openai_whisper-small ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(fromRaw<WhisperModel>(c.raw), c.model);
        // The way back is checked just for rows that name a model.
        if (c.model) {
            EXPECT_EQ(toRaw(*c.model), c.raw);
        }
    }
}

// The settings window builds its rows from this array, so reordering it moves them.
TEST(WhisperModel, AllCasesInPickerOrder) {
    EXPECT_EQ(allCases<WhisperModel>,
              (std::array{WhisperModel::small, WhisperModel::medium, WhisperModel::largeV3}));
}

} // namespace
} // namespace sorabeni
