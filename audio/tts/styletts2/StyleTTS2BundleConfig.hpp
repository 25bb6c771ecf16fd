#pragma once

// "config.json" of the StyleTTS2 model bundle: how its models were exported. Read strictly: every
// key is required and typed. `validate` refuses a bundle whose audio front end, symbol table or
// model widths differ from what the engine's constants were built for; the remaining fields are
// kept as read and never compared.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvandeli {

struct StyleTTS2BundleConfig {
    struct Audio {
        int64_t sampleRate = 0;
        int64_t nFFT = 0;
        int64_t winLength = 0;
        int64_t hopLength = 0;
        int64_t nMels = 0;
        // The JSON key of each field, in field order; the one mapping between fields and keys.
        static constexpr std::array<std::string_view, 5> codingKeys = {"sample_rate", "n_fft", "win_length",
                                                                       "hop_length", "n_mels"};
        bool operator==(const Audio&) const = default;
    };
    struct Tokenizer {
        std::string type;
        std::string vocabFile;
        int64_t nTokens = 0;
        std::string padToken;
        int64_t padId = 0;
        static constexpr std::array<std::string_view, 5> codingKeys = {"type", "vocab_file", "n_tokens",
                                                                       "pad_token", "pad_id"};
        bool operator==(const Tokenizer&) const = default;
    };
    struct Model {
        int64_t styleDim = 0;
        int64_t hiddenDim = 0;
        int64_t nLayer = 0;
        int64_t maxDur = 0;
        int64_t refStyleDim = 0;
        static constexpr std::array<std::string_view, 5> codingKeys = {"style_dim", "hidden_dim", "n_layer",
                                                                       "max_dur", "ref_s_dim"};
        bool operator==(const Model&) const = default;
    };
    struct Sampler {
        std::string type;
        std::string schedule;
        int64_t numSteps = 0;
        bool classifierFreeGuidance = false;
        float cfgScaleDefault = 0.0F;
        static constexpr std::array<std::string_view, 5> codingKeys = {
            "type", "schedule", "num_steps", "classifier_free_guidance", "cfg_scale_default"};
        bool operator==(const Sampler&) const = default;
    };

    std::string modelType;
    Audio audio;
    Tokenizer tokenizer;
    Model model;
    Sampler sampler;
    static constexpr std::array<std::string_view, 5> codingKeys = {"model_type", "audio", "tokenizer",
                                                                   "model", "sampler"};

    // Decodes a parsed document. A missing key, a value of the wrong JSON kind or a number that does
    // not fit its field throws StyleTTS2Error invalidConfiguration whose text names the key path
    // (for example "audio.sample_rate"). Unknown keys are ignored.
    [[nodiscard]] static StyleTTS2BundleConfig fromJson(const nlohmann::json& document);
    // Every field under its key, with the same nesting.
    [[nodiscard]] nlohmann::json toJson() const;

    // Reads and decodes the file at `path`. A missing file throws StyleTTS2Error modelNotFound with
    // the file name; a read failure throws FileError unchanged; text that is no JSON or does not
    // decode throws invalidConfiguration with the file name, ": " and the reason.
    [[nodiscard]] static StyleTTS2BundleConfig load(const std::filesystem::path& path);

    // Throws StyleTTS2Error invalidConfiguration for the first value that differs from the engine's
    // constants, as "<key path>=<found>, expected <required>".
    void validate() const;

    bool operator==(const StyleTTS2BundleConfig&) const = default;
};

} // namespace corvandeli
