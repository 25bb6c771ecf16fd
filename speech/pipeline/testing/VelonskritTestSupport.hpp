#pragma once

// Shared pieces of the pipeline object's tests: the tiny Whisper-shaped model folder (written
// once per test program), configurations that use it, generated audio, a WAV writer, and a way
// to put a scripted wrapper around the loaded text decoder model.

#include "speech/pipeline/Velonskrit.hpp"

#include "tools/fixtures/WhisperFixtures.hpp"

#include "platform/audio/SampleRate.hpp"
#include "platform/ml/MLFeatureValue.hpp"
#include "platform/ml/testing/ScriptedModel.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/testing/Tones.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace velonskrit::testing {

// The transcript's text as a result holds it: the decoded text tokens trimmed of spaces.
inline const std::string kTranscriptText = std::string(sorabeni::tools::kFixtureTranscript).substr(1);

// The tiny fixture, written on first use and removed when the program ends.
inline const std::filesystem::path& tinyModelFolder() {
    static const platform::testing::TemporaryFolder folder("sorabeni-velonskrit-tiny");
    static const bool written = [] {
        sorabeni::tools::writeWhisperFixture(folder.path(), sorabeni::tools::FixtureSize::tiny);
        return true;
    }();
    (void)written;
    return folder.path();
}

// A local model folder, nothing downloaded, the package silent.
inline VelonskritConfig localConfig(const std::filesystem::path& folder, std::optional<bool> load = false) {
    return VelonskritConfig{
        .modelFolder = folder.string(), .verbose = false, .load = load, .download = false};
}

// A sine tone at 16,000 Hz.
inline std::vector<float> tone(int64_t samples, double frequency = 440.0, double amplitude = 0.3) {
    return platform::testing::sineTone(frequency, amplitude, platform::audio::kSpeechSampleRate, samples);
}

// A 16-bit PCM WAV file of interleaved frames, written from the format's definition.
inline void writeWav(const std::filesystem::path& path, const std::vector<float>& interleaved,
                     uint32_t sampleRate, uint16_t channels) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&out](uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
    const auto u16 = [&out](uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); };
    const auto dataBytes = static_cast<uint32_t>(interleaved.size() * 2);
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1); // PCM
    u16(channels);
    u32(sampleRate);
    u32(sampleRate * channels * 2);
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    for (const float sample : interleaved) {
        const auto value = static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32'767.0f));
        out.write(reinterpret_cast<const char*>(&value), 2);
    }
}

// Changes the decoder's logits after each step: receives the fed token and the logits array.
using LogitsEdit = std::function<void(int64_t inputToken, const platform::ml::MLMultiArray& logits)>;

// Wraps the loaded text decoder model of `pipeline` so that `edit` runs on every step's output.
inline void scriptDecoder(Velonskrit& pipeline, LogitsEdit edit) {
    auto* holder = dynamic_cast<WhisperMLModel*>(pipeline.textDecoder().get());
    ASSERT_NE(holder, nullptr);
    const auto real = holder->model();
    ASSERT_NE(real, nullptr);
    holder->setModel(std::make_shared<platform::ml::testing::ScriptedModel>(
        real->modelDescription(),
        [real, edit = std::move(edit)](const platform::ml::MLFeatureProvider& input, platform::ml::MLState*) {
            auto output = real->prediction(input);
            const auto token =
                static_cast<int64_t>(input.featureValue("input_ids")->multiArrayValue()->valueAt(0));
            edit(token, *output.featureValue("logits")->multiArrayValue());
            return output;
        }));
}

// Messages of the package while the object lives, at debug level; the level is set back to none
// afterwards.
class LogCapture {
public:
    LogCapture() {
        quorincore::Logging::shared().setLoggingCallback([this](const std::string& message) {
            std::scoped_lock lock(mutex_);
            messages_.push_back(message);
        });
        quorincore::Logging::shared().setLogLevel(quorincore::Logging::LogLevel::debug);
    }
    ~LogCapture() {
        quorincore::Logging::shared().setLoggingCallback({});
        quorincore::Logging::shared().setLogLevel(quorincore::Logging::LogLevel::none);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] bool contains(const std::string& message) {
        std::scoped_lock lock(mutex_);
        return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
    }
    // Whether `lines` were logged in this order (other messages may come between them).
    [[nodiscard]] bool containsInOrder(const std::vector<std::string>& lines) {
        std::scoped_lock lock(mutex_);
        auto next = messages_.begin();
        for (const auto& line : lines) {
            next = std::find(next, messages_.end(), line);
            if (next == messages_.end()) return false;
            ++next;
        }
        return true;
    }
    [[nodiscard]] std::vector<std::string> take() {
        std::scoped_lock lock(mutex_);
        return std::exchange(messages_, {});
    }

private:
    std::mutex mutex_; // guards messages_
    std::vector<std::string> messages_;
};

// Records every model state change.
struct StateRecorder {
    std::mutex mutex;
    std::vector<quorincore::ModelState> states;

    ModelStateCallback callback() {
        return [this](std::optional<quorincore::ModelState>, quorincore::ModelState state) {
            std::scoped_lock lock(mutex);
            states.push_back(state);
        };
    }
    std::vector<quorincore::ModelState> take() {
        std::scoped_lock lock(mutex);
        return std::exchange(states, {});
    }
};

} // namespace velonskrit::testing
