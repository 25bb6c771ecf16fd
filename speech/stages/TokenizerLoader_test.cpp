/*
 * Runs variant detection, the local search and the tokenizer load against temporary folders.
 * writeTokenizerFiles lays down a small usable tokenizer, and the tests then add, cut short or
 * remove files to steer loadTokenizer to a local outcome: a tokenizer from the first folder that
 * has one, or an error that names the file. These loads end before the download step, so they need
 * no network.
 */
#include "speech/stages/TokenizerLoader.hpp"

#include "speech/stages/testing/StagesTestSupport.hpp"

#include "speech/core/Logging.hpp"

#include "platform/ml/testing/ModelBuilder.hpp"
#include "platform/tokenizers/TokenizerError.hpp"

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

namespace velonskrit {
namespace {

using quorincore::Logging;

// Registers a callback that holds `this` with the shared logger, so the object must stay where it
// is for its whole life; a copy would not receive the lines.
class LogCapture {
public:
    LogCapture() {
        Logging::shared().setLogLevel(Logging::LogLevel::debug);
        Logging::shared().setLoggingCallback([this](const std::string& line) {
            std::scoped_lock lock(mutex_);
            lines_.push_back(line);
        });
    }
    // The callback goes first, before the members it writes to are destroyed. The level is set to
    // none, whatever it was before the capture.
    ~LogCapture() {
        Logging::shared().setLoggingCallback({});
        Logging::shared().setLogLevel(Logging::LogLevel::none);
    }
    std::vector<std::string> lines() const {
        std::scoped_lock lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(TokenizerLoader, DetectsTheVariantFromVocabularyAndWidth) {
    using V = ModelVariant;
    // Width 1000 is 616 above 384, which is no multiple of 128, and 256 lies below the table, so
    // both give the base variant of their vocabulary. 1280 has a size of its own only in the
    // multilingual table, and 51866 gives largev3 at either width.
    const struct {
        int64_t logits;
        int64_t width;
        V variant;
    } cases[] = {
        {51864, 384, V::tinyEn},    {51864, 512, V::baseEn},   {51864, 768, V::smallEn},
        {51864, 1024, V::mediumEn}, {51864, 1280, V::baseEn},  {51864, 1000, V::baseEn},
        {51865, 384, V::tiny},      {51865, 768, V::small},    {51865, 1024, V::medium},
        {51865, 1280, V::largev2},  {51865, 1000, V::base},    {51865, 256, V::base},
        {51866, 384, V::largev3},   {51866, 1280, V::largev3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.logits) + " " + std::to_string(c.width));
        EXPECT_EQ(detectVariant(c.logits, c.width), c.variant);
    }
}

TEST(TokenizerLoader, UnknownVocabularyIsBaseWithAnErrorLine) {
    // The capture must exist before the call; comparing the whole list also shows that nothing
    // else was logged.
    const LogCapture log;
    EXPECT_EQ(detectVariant(50000, 512), ModelVariant::base);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"Unrecognized vocabulary size: 50000, defaulting to base variant"}));
}

TEST(TokenizerLoader, RepositoryNamesFollowTheVariant) {
    EXPECT_EQ(tokenizerRepository(ModelVariant::tinyEn), "openai/whisper-tiny.en");
    EXPECT_EQ(tokenizerRepository(ModelVariant::largev3), "openai/whisper-large-v3");
}

void writeTokenizerFiles(const std::filesystem::path& folder, bool withConfig = true) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "tokenizer.json") << testing::makeTestTokenizerData().dump();
    if (withConfig)
        std::ofstream(folder / "tokenizer_config.json") << R"({"tokenizer_class": "WhisperTokenizer"})";
}

TEST(TokenizerLoader, UsesLocalCopiesHubFolderFirst) {
    const platform::ml::testing::TemporaryFolder temporary;
    const auto base = temporary.path() / "base";
    const auto hubFolder = base / "models" / "openai" / "whisper-tiny";
    const auto extra = temporary.path() / "extra";
    writeTokenizerFiles(extra);
    // The cases build on each other: files written for one stay for the next, and `extra` is
    // filled from the start. Each later case adds a folder that is searched earlier, so the
    // expected folder moves from last to first in the search order.
    const struct {
        const char* name;
        std::vector<std::filesystem::path> written;
        std::filesystem::path expected;
    } cases[] = {
        {"extra folder only", {}, extra},
        {"tokenizer folder", {base}, base},
        {"hub folder wins", {base, hubFolder}, hubFolder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& folder : c.written) writeTokenizerFiles(folder);
        const auto tokenizer = ModelUtilities::loadTokenizer(ModelVariant::tiny, base, {extra}, false);
        const auto* wrapper = dynamic_cast<const WhisperTokenizerWrapper*>(tokenizer.get());
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(wrapper->tokenizerFolder(), c.expected);
        // 301 comes from the test vocabulary; the built-in fallback would be 50258, so this shows
        // that the file's own tokens were read.
        EXPECT_EQ(wrapper->specialTokens().startOfTranscriptToken, 301);
    }
}

// A damaged local tokenizer is reported as such, with its path, and no download is tried (the
// hub below is a folder without any server behind it).
TEST(TokenizerLoader, ADamagedLocalTokenizerIsReportedWithItsPath) {
    const platform::ml::testing::TemporaryFolder temporary;
    const auto folder = temporary.path() / "local";
    writeTokenizerFiles(folder);
    // The configuration stays in place, so loading gets as far as parsing the cut JSON; without it
    // loadLocal would return null and a download would follow.
    std::ofstream(folder / "tokenizer.json", std::ios::trunc) << "{\"model\": ";
    try {
        static_cast<void>(
            ModelUtilities::loadTokenizer(ModelVariant::tiny, temporary.path() / "hub", {folder}, false));
        ADD_FAILURE() << "no error";
    } catch (const platform::tokenizers::TokenizerError& error) {
        EXPECT_EQ(error.kind(), platform::tokenizers::TokenizerError::Kind::invalidJson);
        EXPECT_NE(std::string(error.what()).find((folder / "tokenizer.json").string()), std::string::npos)
            << error.what();
    }
}

// A cached copy that lost its "tokenizer.json" is reported with the missing file's path; no
// download is tried (the hub below is a folder without any server behind it).
TEST(TokenizerLoader, AMissingTokenizerFileOfACachedCopyIsReportedWithItsPath) {
    const platform::ml::testing::TemporaryFolder temporary;
    const auto folder = temporary.path() / "local";
    writeTokenizerFiles(folder);
    // What is left is a folder with a configuration alone, the state loadTokenizer looks for once
    // no folder has a "tokenizer.json".
    std::filesystem::remove(folder / "tokenizer.json");
    try {
        static_cast<void>(
            ModelUtilities::loadTokenizer(ModelVariant::tiny, temporary.path() / "hub", {folder}, false));
        ADD_FAILURE() << "no error";
    } catch (const platform::tokenizers::TokenizerError& error) {
        EXPECT_EQ(error.kind(), platform::tokenizers::TokenizerError::Kind::unreadableFile);
        EXPECT_STREQ(error.what(), ("Cannot read tokenizer file " + (folder / "tokenizer.json").string() +
                                    ": the file is missing")
                                       .c_str());
    }
}

TEST(TokenizerLoader, FindsTheFirstFolderWithATokenizerFile) {
    const platform::ml::testing::TemporaryFolder temporary;
    const auto a = temporary.path() / "a";
    const auto b = temporary.path() / "b";
    // `a` is never created, which the search must pass over without an error, and `b` has no
    // configuration, which the search does not ask for.
    writeTokenizerFiles(b, false);
    EXPECT_EQ(findLocalTokenizerFolder({a, b}), b);
    EXPECT_EQ(findLocalTokenizerFolder({a}), std::nullopt);
    EXPECT_EQ(findLocalTokenizerFolder({}), std::nullopt);
}

} // namespace
} // namespace velonskrit
