/*
 * Runs the manager end to end against a small fixture pack in a temporary folder and a fake hub,
 * so no real model or network is needed. The tests follow its life: refused calls before
 * initialisation, speech into a file, cleanup and a second initialisation, then cloned voices,
 * sessions and a failed load. Several of them put known text in a target file first and read it
 * back, to show that a failed call leaves the file alone.
 */
#include "audio/tts/pockettts/PocketTtsManager.hpp"

#include <cmath>
#include <cstring>
#include <numbers>

#include <gtest/gtest.h>

#include "audio/foundation/audio/AudioWAV.hpp"
#include "audio/foundation/hub/AssetDownloader.hpp"
#include "audio/foundation/hub/ModelRegistry.hpp"
#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/testing/PocketTtsFixturePack.hpp"
#include "platform/hub/testing/FakeHubServer.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

class PocketTtsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Anything not on disk is asked of a hub that has nothing.
        ModelRegistry::setBaseURL(hub.endpoint());
        // Only the English pack and the encoder are written, under the "Models/pocket-tts" folder
        // that a manager given folder.path() reads from. Another language, or a voice outside the
        // pack, has to go to the hub and fails there.
        testing::writePocketTtsPack(repo() / "v2" / "english");
        testing::writeMimiEncoder(repo() / "mimi_encoder.mlmodelc");
    }
    [[nodiscard]] fs::path repo() const { return folder.path() / "Models" / "pocket-tts"; }

    platform::hub::testing::FakeHubServer hub;
    TemporaryFolder folder;
};

TEST_F(PocketTtsManagerTest, NothingIsSynthesisedBeforeInitialisationAndAnOldFileIsKept) {
    PocketTtsManager manager("alba", PocketTtsLanguage::english, folder.path());
    const fs::path output = folder.path() / "out.wav";
    platform::system::writeFileAtomically(output, std::string_view("previous take"));
    // One frame of 1024 values, so length and prompt agree and the missing initialisation is the
    // only thing left to fail.
    const PocketTtsVoiceData voice{std::vector<float>(1024), 1, std::nullopt};
    // Covers both overloads of each operation that takes a voice name or voice data, since each
    // has to make the check itself or through the method it forwards to.
    const std::function<void()> calls[] = {
        [&] { (void)manager.synthesize("Hi."); },
        [&] { (void)manager.synthesize("Hi.", voice); },
        [&] { (void)manager.synthesizeDetailed("Hi."); },
        [&] { (void)manager.synthesizeStreaming("Hi."); },
        [&] { (void)manager.synthesizeStreaming("Hi.", voice); },
        [&] { (void)manager.makeSession(); },
        [&] { (void)manager.makeSession(voice); },
        [&] { manager.synthesizeToFile("Hi.", output); },
    };
    for (const auto& call : calls) {
        const auto error = thrown<PocketTTSError>(call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), PocketTTSError::Kind::modelNotFound);
        // description() wraps the text given to modelNotFound() as "Model ... not found", which is
        // why "not" appears twice. The bare text is in message(), as the last test checks.
        EXPECT_EQ(error->description(), "Model PocketTTS model not initialized not found");
    }
    EXPECT_EQ(platform::system::readFile(output), "previous take");
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(manager.isMimiEncoderDownloaded()); // on disk, but no load has happened
}

TEST_F(PocketTtsManagerTest, SpeaksIntoAFileAndStopsAfterCleanup) {
    PocketTtsManager manager("alba", PocketTtsLanguage::english, folder.path());
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(manager.isMimiEncoderDownloaded());

    const fs::path output = folder.path() / "out.wav";
    platform::system::writeFileAtomically(output, std::string_view("previous take"));
    manager.synthesizeToFile("Hi.", output);
    const std::string wav = platform::system::readFile(output);
    // More than the 44 header bytes means that there is audio. It also keeps the unsigned
    // subtraction below from wrapping.
    ASSERT_GT(wav.size(), 44U);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // One frame is 1920 samples of 2 bytes, or 3840 bytes, so the audio must be a whole number of
    // frames.
    EXPECT_EQ((wav.size() - 44) % (1920 * 2), 0U);

    // An unknown default voice fails in the lookup, and the file stays as it was.
    manager.setDefaultVoice("nobody");
    {
        // setDefaultVoice() accepted the name; the error comes from the download attempt during
        // synthesis, and so has the downloader's type rather than PocketTTSError.
        const auto error = platform::testing::thrown<AssetDownloaderError>(
            [&] { (void)manager.synthesizeToFile("Hi.", output); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(),
                     "Unexpected response (status 404) while downloading nobody voice prompt (english)");
    }
    EXPECT_EQ(platform::system::readFile(output), wav);

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    {
        // The voice is named because the default is still "nobody". With a voice that does exist,
        // only the cleared flag can cause the error.
        const auto error = platform::testing::thrown<PocketTTSError>(
            [&] { (void)manager.synthesize("Hi.", std::string("alba")); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "Model PocketTTS model not initialized not found");
    }
    manager.initialize(); // the store kept everything
    EXPECT_TRUE(manager.isAvailable());
}

TEST_F(PocketTtsManagerTest, AClonedVoiceIsSavedReloadedAndSpoken) {
    PocketTtsManager manager("alba", PocketTtsLanguage::english, folder.path());
    // Cloning needs no initialisation: the encoder is loaded on demand.
    std::vector<float> tone(24'000);
    // One second of a 150 Hz tone at 24,000 samples per second, shifted by 0.5 so that the samples
    // lie between 0.25 and 0.75.
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5F + 0.25F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 150.0 *
                                                             static_cast<double>(i) / 24000.0));
    const fs::path wav = folder.path() / "me.wav";
    const auto bytes = AudioWAV::data(tone, 24000.0);
    platform::system::writeFileAtomically(wav, std::span<const std::byte>(bytes));
    const fs::path saved = folder.path() / "me.voice";
    const auto cloned = manager.cloneVoice(wav, saved);
    EXPECT_EQ(cloned.promptLength, 13); // 24,000 samples padded to 13 frames of 1,920
    const auto reloaded = manager.loadVoice(saved);
    // Compared exactly, without a tolerance: writing and reading the voice file must not change a
    // single value.
    EXPECT_EQ(reloaded.audioPrompt, cloned.audioPrompt);
    EXPECT_EQ(reloaded.promptLength, cloned.promptLength);

    manager.initialize();
    // Calls the synthesizer directly because the manager's own synthesize() takes no seed. With
    // seed, temperature and text equal, a difference in the samples could come only from the
    // voice.
    const auto a = PocketTtsSynthesizer::synthesize(manager.modelStore(), "Hi.", cloned, 0.7F, 9, false);
    const auto b = PocketTtsSynthesizer::synthesize(manager.modelStore(), "Hi.", reloaded, 0.7F, 9, false);
    // Rules out that the next comparison succeeds on two empty results.
    EXPECT_GT(a.frameCount, 0);
    EXPECT_EQ(a.samples, b.samples);
    // Without a seed the samples cannot be predicted, so only the presence of audio is checked.
    EXPECT_FALSE(manager.synthesize("Hi.", reloaded).empty());

    // A built-in voice has no prompt: there is nothing to save.
    const auto builtIn = manager.modelStore()->voiceData("alba");
    // Replaces the saved voice with known text, so that a write by the failing save would be
    // noticed.
    platform::system::writeFileAtomically(saved, std::string_view("kept"));
    const auto error = thrown<PocketTTSError>([&] { manager.saveVoice(*builtIn, saved); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PocketTTSError::Kind::processingFailed);
    // This wording is not that of PocketTtsManager::saveVoice(). A prompt of 0 values with length
    // 0 passes the comparison there, and the voice cloner refuses it one step later.
    EXPECT_EQ(error->message(), "Voice prompt of 0 values is not whole frames of 1024");
    EXPECT_EQ(platform::system::readFile(saved), "kept");
}

TEST_F(PocketTtsManagerTest, ASessionFromTheManagerSpeaksTheDefaultVoice) {
    PocketTtsManager manager("alba", PocketTtsLanguage::english, folder.path());
    manager.initialize();
    // No voice is given, so the manager looks up "alba" itself. The fixed seed and a temperature
    // of 0 keep the run repeatable.
    auto session = manager.makeSession(std::nullopt, 4, 0.0F);
    session->enqueue("Hi.");
    // Ends the input before the frames are collected, so the session knows that no more text will
    // follow.
    session->finish();
    const auto frames = session->frames().collect();
    // front() on an empty vector is undefined, so the test has to stop here if no frame came.
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().utteranceIndex, 0);
}

TEST_F(PocketTtsManagerTest, AFailedInitialisationLeavesTheManagerUnavailable) {
    // No pack on disk and none on the hub.
    const TemporaryFolder empty;
    PocketTtsManager manager("alba", PocketTtsLanguage::german, empty.path());
    // Catches by the standard base class, so the test depends on the message and not on the type
    // of the error.
    try {
        (void)manager.initialize();
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Received an invalid response from Hugging Face.");
    }
    // The exception left initialize() before the flag was set. The language is fixed by the
    // constructor and does not depend on the load.
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_EQ(manager.language(), PocketTtsLanguage::german);
    const auto error = thrown<PocketTTSError>([&] { (void)manager.synthesize("Hi."); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "PocketTTS model not initialized");
}

} // namespace
} // namespace corvandeli
