/*
 * Checks how the model's JSON config becomes LSEENDMetadata and back. One valid config serves as
 * the base: the tests drop a key or change a value, parse the result and compare the error's kind
 * or text. Malformed texts are tried as well, and the last part moves to the edge of the allowed
 * sizes, where parsing has to succeed.
 */
#include "audio/diarization/streaming/LSEENDMetadata.hpp"

#include "audio/diarization/streaming/LSEENDError.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace corvandeli {
namespace {

// All sixteen keys with valid values. The window of 200 samples matters to the hop cases below,
// since it sets the FFT length of 256 that a hop may not exceed.
const char* kSnakeCase = R"({"chunk_size": 10, "frame_duration_seconds": 0.1, "max_speakers": 4,
    "sample_rate": 8000, "max_nspks": 6, "hop_length": 80, "win_length": 200, "n_mels": 23,
    "context_size": 7, "subsampling": 10, "conv_delay": 9, "n_units": 256, "n_heads": 4,
    "enc_n_layers": 4, "dec_n_layers": 2, "conv_kernel_size": 15})";

TEST(LSEENDMetadata, ReadsSnakeCaseKeysAndWritesFieldNames) {
    const auto m = LSEENDMetadata::fromJson(kSnakeCase);
    EXPECT_EQ(m.chunkSize, 10);
    EXPECT_FLOAT_EQ(m.frameDurationSeconds, 0.1f);
    EXPECT_EQ(m.maxNspks, 6);
    EXPECT_EQ(m.nMels, 23);
    EXPECT_EQ(m.encNLayers, 4);
    EXPECT_EQ(m.convKernelSize, 15);
    const auto text = m.toJson();
    // The first 40 characters pin the field order and names and end at the zero before the decimal
    // point, so the check does not depend on how many digits the float is written with.
    EXPECT_EQ(text.substr(0, 40), R"({"chunkSize":10,"frameDurationSeconds":0)");
    // The written text has no underscores in its keys, so this also covers names that are spelled
    // like the fields.
    EXPECT_EQ(LSEENDMetadata::fromJson(text), m);
}

TEST(LSEENDMetadata, EveryKeyIsRequired) {
    const auto full = nlohmann::json::parse(kSnakeCase);
    // Each round removes one key from a fresh copy, so the missing key is the only thing wrong
    // with the text.
    for (const auto& [key, value] : full.items()) {
        SCOPED_TRACE(key);
        auto partial = full;
        partial.erase(key);
        try {
            (void)LSEENDMetadata::fromJson(partial.dump());
            ADD_FAILURE() << "no error";
        } catch (const LSEENDError& e) {
            EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
            // Wrong types and sizes raise the same kind of error, so the text is needed to tell a
            // missing key from them.
            EXPECT_NE(std::string(e.what()).find("is missing the key"), std::string::npos) << e.what();
        }
    }
    // The objects hold just chunk_size, the first key to be read, so its own error is reported
    // before the absence of the others. The value 1e30 is a whole number but lies beyond the
    // signed 64-bit range, and 2.5 has a fraction; both end in the same message.
    const struct {
        std::string text;
        const char* message;
    } bad[] = {
        {"[1, 2]", "LS-EEND model config is not a JSON object"},
        // Its values are copied, and copies recurse once per level.
        {"{\"chunk_size\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "LS-EEND model config is JSON nested deeper than 64 levels"},
        {"{\"chunk_size\": ", "LS-EEND model config is not a JSON object"},
        {R"({"chunk_size": "ten"})", "LS-EEND model config key \"chunkSize\" is not an integer"},
        {R"({"chunk_size": 2.5})", "LS-EEND model config key \"chunkSize\" is not an integer"},
        {R"({"chunk_size": 1e30})", "LS-EEND model config key \"chunkSize\" is not an integer"},
    };
    for (const auto& c : bad) {
        // The trace is cut short because the nested text is over 200,000 characters long.
        SCOPED_TRACE(c.text.substr(0, 40));
        try {
            (void)LSEENDMetadata::fromJson(c.text);
            ADD_FAILURE() << "no error";
        } catch (const LSEENDError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(LSEENDMetadata, SizesThatNoModelCanHaveAreRefused) {
    // The values are doubles, so sizes reach the parser as JSON floats such as 0.0, which it
    // accepts as integers when they are whole. 0x1p62 still fits into 64 bits and is stopped only
    // by the upper bound of 32,768, which 32,769 exceeds by one. That bound is checked before the
    // FFT rule, so the huge hop is "too large" while 257 fails against the FFT length of 256.
    const struct {
        const char* key;
        double value;
        const char* message;
    } cases[] = {
        {"n_heads", 0, "LS-EEND model config key \"nHeads\" is not positive"},
        {"hop_length", 0, "LS-EEND model config key \"hopLength\" is not positive"},
        {"subsampling", -1, "LS-EEND model config key \"subsampling\" is not positive"},
        {"chunk_size", 0, "LS-EEND model config key \"chunkSize\" is not positive"},
        {"conv_delay", -1, "LS-EEND model config key \"convDelay\" is negative"},
        {"frame_duration_seconds", 0, "LS-EEND model config key \"frameDurationSeconds\" is not positive"},
        // Sizes whose products would overflow while the arrays and queues are shaped.
        {"context_size", 0x1p62, "LS-EEND model config key \"contextSize\" is too large"},
        {"conv_delay", 0x1p62, "LS-EEND model config key \"convDelay\" is too large"},
        {"hop_length", 0x1p62, "LS-EEND model config key \"hopLength\" is too large"},
        {"n_units", 0x1p62, "LS-EEND model config key \"nUnits\" is too large"},
        {"max_nspks", 0x1p62, "LS-EEND model config key \"maxNspks\" is too large"},
        {"dec_n_layers", 32'769, "LS-EEND model config key \"decNLayers\" is too large"},
        // A window of 200 samples takes a 256-point FFT.
        {"hop_length", 257, "LS-EEND model config key \"hopLength\" is larger than the FFT of the window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Parsed anew for each case, so that one bad value does not carry over into the next.
        auto config = nlohmann::json::parse(kSnakeCase);
        config[c.key] = c.value;
        try {
            (void)LSEENDMetadata::fromJson(config.dump());
            ADD_FAILURE() << "no error";
        } catch (const LSEENDError& e) {
            EXPECT_EQ(e.kind(), LSEENDError::Kind::initializationFailed);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Context and delay may be empty.
    auto config = nlohmann::json::parse(kSnakeCase);
    config["context_size"] = 0;
    config["conv_delay"] = 0;
    // The changes from here on add up in the same config: the later checks still have no context
    // and no delay.
    EXPECT_EQ(LSEENDMetadata::fromJson(config.dump()).convDelay, 0);
    // A hop of the whole FFT leaves batches without overlap, which the queues handle.
    config["hop_length"] = 256;
    EXPECT_EQ(LSEENDMetadata::fromJson(config.dump()).hopLength, 256);
    // The sample rate is no array size.
    config["sample_rate"] = 192'000;
    // The largest size that is accepted. The sample rate set above is far beyond it and passes,
    // because the bound leaves that key out.
    config["n_units"] = 32'768;
    EXPECT_EQ(LSEENDMetadata::fromJson(config.dump()).sampleRate, 192'000);
}

} // namespace
} // namespace corvandeli
