/*
 * Runs the store on fixture packs written to a temporary folder in the layout it looks for, so the
 * fetch finds its files in place. One test covers the empty store and one a full load; the others
 * damage or swap a single piece of a good pack and check both the error and what the store still
 * hands out afterwards. Each test has its own folder and store, so their order does not matter.
 */
#include "audio/tts/pockettts/PocketTtsModelStore.hpp"

#include <gtest/gtest.h>

#include "audio/tts/pockettts/PocketTTSError.hpp"
#include "audio/tts/pockettts/testing/PocketTtsFixturePack.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Thrown.hpp"

namespace corvandeli {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::thrown;

// The temporary folder itself is what the tests pass to the store as its directory; the store adds
// the Models/pocket-tts part.
class PocketTtsModelStoreTest : public ::testing::Test {
protected:
    [[nodiscard]] fs::path repo() const { return folder.path() / "Models" / "pocket-tts"; }
    // The language folder sits below v2, while the encoder lies directly in repo(), two levels up.
    [[nodiscard]] fs::path pack(const char* language = "english") const { return repo() / "v2" / language; }

    TemporaryFolder folder;
};

// Turns every outcome into text, so a call that throws nothing or an error of another kind shows
// up as a readable mismatch in EXPECT_EQ.
std::string notFound(const std::function<void()>& call) {
    const auto error = thrown<PocketTTSError>(call);
    if (!error) return "(no error)";
    return error->kind() == PocketTTSError::Kind::modelNotFound ? error->message() : "(other kind)";
}

TEST_F(PocketTtsModelStoreTest, NothingIsAvailableBeforeALoad) {
    // Const, as all the getters in the table can be called on a const store. voiceData fills the
    // cache and cannot, hence the second store further down.
    const PocketTtsModelStore store(PocketTtsLanguage::english, folder.path(), PocketTtsPrecision::fp16);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { (void)store.condStep(); }, "PocketTTS cond_step model not loaded"},
        {[&] { (void)store.flowlmStep(); }, "PocketTTS flowlm_step model not loaded"},
        {[&] { (void)store.flowDecoder(); }, "PocketTTS flow_decoder model not loaded"},
        {[&] { (void)store.mimiDecoder(); }, "PocketTTS mimi_decoder model not loaded"},
        {[&] { (void)store.constants(); }, "PocketTTS constants not loaded"},
        {[&] { (void)store.condStepLayerKeys(); }, "PocketTTS cond_step layer keys not discovered"},
        {[&] { (void)store.flowlmStepLayerKeys(); }, "PocketTTS flowlm_step layer keys not discovered"},
        {[&] { (void)store.mimiDecoderKeys(); }, "PocketTTS mimi_decoder keys not discovered"},
        {[&] { (void)store.repositoryDirectory(); }, "PocketTTS repository not loaded"},
        {[&] { (void)store.mimiEncoder(); },
         "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
        {[&] { (void)store.cloneVoice(std::vector<float>(24000)); },
         "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first."},
    };
    // The cloneVoice entry gives the encoder's message because the encoder is asked for before the
    // samples are used.
    for (const auto& [call, message] : cases) EXPECT_EQ(notFound(call), message);
    PocketTtsModelStore mutableStore(PocketTtsLanguage::english, folder.path(), PocketTtsPrecision::fp16);
    EXPECT_EQ(notFound([&] { (void)mutableStore.voiceData("alba"); }), "PocketTTS repository not loaded");
    // The encoder on disk does not count before the language folder is known.
    testing::writeMimiEncoder(repo() / "mimi_encoder.mlmodelc");
    EXPECT_FALSE(store.isMimiEncoderDownloaded());
}

TEST_F(PocketTtsModelStoreTest, LoadsEverythingAndServesVoicesFromMemory) {
    testing::writePocketTtsPack(pack());
    // int8 reads only the second step model's file.
    fs::remove_all(pack() / "flowlm_step.mlmodelc");
    PocketTtsModelStore store(PocketTtsLanguage::english, folder.path(), PocketTtsPrecision::int8);
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.repositoryDirectory(), pack());
    // Six is the layer count of the fixture pack and also what english calls for; a different
    // count would have made the load throw.
    EXPECT_EQ(store.condStepLayerKeys().cacheKeys.size(), 6U);
    EXPECT_EQ(store.flowlmStepLayerKeys().transformerOut, "transformer_out");
    EXPECT_EQ(store.mimiDecoderKeys().audioOutput, "audio_out");
    EXPECT_EQ(store.constants()->bosEmbedding.size(), 32U);

    const auto first = store.voiceData("alba");
    // With the file gone, the second request can only be met from memory, and comparing the
    // pointers shows that it is the same object.
    fs::remove(pack() / "constants_bin" / "alba.safetensors");
    EXPECT_EQ(store.voiceData("alba"), first);

    // False even after a full load, because the encoder is not part of the pack. The disk is
    // looked at on each call, so writing the file is enough to turn the answer to true without
    // another load.
    EXPECT_FALSE(store.isMimiEncoderDownloaded());
    testing::writeMimiEncoder(repo() / "mimi_encoder.mlmodelc");
    EXPECT_TRUE(store.isMimiEncoderDownloaded());
}

TEST_F(PocketTtsModelStoreTest, ALoadThatFailedPartWayIsCompletedByTheNextOne) {
    // A pack whose constants are unreadable: the models load, the constants do not.
    testing::writePocketTtsPack(pack());
    // Twelve bytes are three 4-byte floats, which gives the "actual: 3" in the message below.
    fs::resize_file(pack() / "constants_bin" / "bos_emb.bin", 12);
    PocketTtsModelStore store(PocketTtsLanguage::english, folder.path(), PocketTtsPrecision::fp16);
    {
        const auto error = platform::testing::thrown<PocketTtsConstantsLoader::LoadError>(
            [&] { (void)store.loadIfNeeded(); });
        ASSERT_TRUE(error);
        EXPECT_STREQ(error->what(), "invalidSize(bos_emb, expected: 32, actual: 3)");
    }
    // The store as a whole does not count as loaded, yet the models from the failed load stay
    // usable, since they were stored before the constants were read.
    EXPECT_FALSE(store.isLoaded());
    EXPECT_EQ(notFound([&] { (void)store.constants(); }), "PocketTTS constants not loaded");
    EXPECT_NO_THROW((void)store.condStep());

    // Once the file is mended, loading again completes the store instead of reporting success.
    testing::writePocketTtsPack(pack());
    // The same store is used again, so this goes through the path where the models and keys are
    // already there and the constants are not.
    store.loadIfNeeded();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.constants()->bosEmbedding.size(), 32U);
}

TEST_F(PocketTtsModelStoreTest, ThePacksLayerCountIsChecked) {
    // A six-layer pack in the place of a 24-layer language.
    testing::writePocketTtsPack(pack("german_24l"));
    // All the files are present, so the fetch and the model loads succeed and the mismatch comes
    // up in the first discovery, that of cond_step.
    PocketTtsModelStore store(PocketTtsLanguage::german24L, folder.path(), PocketTtsPrecision::fp16);
    const auto error = thrown<PocketTtsLayerKeys::DiscoveryError>([&] { store.loadIfNeeded(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), PocketTtsLayerKeys::DiscoveryError::Kind::shapeMismatch);
    EXPECT_EQ(error->description(),
              "PocketTTS layer-key discovery on cond_step: expected 24 cache outputs, found 6");
    // Models are stored before discovery starts, so a wrong layer count does not take them away.
    EXPECT_NO_THROW((void)store.condStep());
    EXPECT_FALSE(store.isLoaded());
}

TEST_F(PocketTtsModelStoreTest, AMissingModelStoresNone) {
    testing::writePocketTtsPack(pack());
    fs::remove_all(pack() / "flow_decoder.mlmodelc");
    fs::create_directories(pack() / "flow_decoder.mlmodelc"); // present for the fetch, empty for the load
    PocketTtsModelStore store(PocketTtsLanguage::english, folder.path(), PocketTtsPrecision::fp16);
    // Catches the base class because only the text matters here, not the error's type.
    try {
        (void)store.loadIfNeeded();
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "flow_decoder.mlmodelc: coremldata.bin is missing");
    }
    // cond_step and flowlm_step had already loaded when flow_decoder failed, but the four are
    // published together or not at all.
    EXPECT_EQ(notFound([&] { (void)store.condStep(); }), "PocketTTS cond_step model not loaded");
    // The folder was recorded before the first model was loaded, so it outlasts the failure.
    EXPECT_EQ(store.repositoryDirectory(), pack());
}

} // namespace
} // namespace corvandeli
