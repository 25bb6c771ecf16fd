/*
 * Turns a bundle's JSON configuration into a typed struct and back, and compares it with the
 * constants this code is built for. load reads and parses the file, then hands the document to
 * fromJson, which checks presence and type of each key through Reader. Parse and decoding failures
 * leave load as StyleTTS2Error with the file name in front. Neither load nor fromJson calls
 * validate, so a caller that needs matching values has to do so itself.
 */
#include "audio/tts/styletts2/StyleTTS2BundleConfig.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/foundation/common/JsonNesting.hpp"
#include "audio/tts/styletts2/StyleTTS2Constants.hpp"
#include "audio/tts/styletts2/StyleTTS2Error.hpp"
#include "platform/system/Files.hpp"

namespace corvandeli {

namespace {

using Json = nlohmann::json;

// One nested object being decoded, with its key path for messages.
class Reader {
public:
    Reader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

    // The single place where a missing key is reported. A key that holds null counts as found and
    // is then refused by the caller's type check; keys nobody asks for are ignored.
    [[nodiscard]] const Json& value(std::string_view key) const {
        const auto it = object_.find(key);
        if (it == object_.end())
            throw StyleTTS2Error::invalidConfiguration("key \"" + keyPath(key) + "\" not found");
        return *it;
    }

    // The child keeps a reference into the document, not into this Reader, so it may outlive its
    // parent but not the document.
    [[nodiscard]] Reader object(std::string_view key) const {
        const Json& found = value(key);
        if (!found.is_object()) throw mismatch(key, "an object", found);
        return {found, keyPath(key)};
    }

    [[nodiscard]] std::string text(std::string_view key) const {
        const Json& found = value(key);
        if (!found.is_string()) throw mismatch(key, "a string", found);
        return found.get<std::string>();
    }

    // A number written as 80.0 is refused, since the parser stores it as floating point.
    [[nodiscard]] int64_t integer(std::string_view key) const {
        const Json& found = value(key);
        if (!found.is_number_integer()) throw mismatch(key, "an integer", found);
        // The parser keeps non-negative integers as unsigned. Without this check
        // 9223372036854775808, one past the signed maximum, would come out of the conversion as a
        // negative number.
        if (found.is_number_unsigned() &&
            found.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            throw StyleTTS2Error::invalidConfiguration("key \"" + keyPath(key) + "\": " + found.dump() +
                                                       " does not fit a 64-bit integer");
        }
        return found.get<int64_t>();
    }

    [[nodiscard]] bool boolean(std::string_view key) const {
        const Json& found = value(key);
        if (!found.is_boolean()) throw mismatch(key, "a boolean", found);
        return found.get<bool>();
    }

    // Integers are accepted too, so 1 reads as 1.0.
    [[nodiscard]] float float32(std::string_view key) const {
        const Json& found = value(key);
        if (!found.is_number()) throw mismatch(key, "a number", found);
        const auto number = found.get<double>();
        // Tested in double before narrowing, because converting an out-of-range value such as 1e39
        // to float is undefined. The finite test is needed for NaN, which would pass the
        // comparison with the maximum.
        if (!std::isfinite(number) ||
            std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) {
            throw StyleTTS2Error::invalidConfiguration("key \"" + keyPath(key) + "\": " + found.dump() +
                                                       " does not fit a 32-bit float");
        }
        return static_cast<float>(number);
    }

private:
    // Under path "audio" the key "n_mels" becomes "audio.n_mels"; at the top level, where the path
    // is empty, no dot is put in front.
    [[nodiscard]] std::string keyPath(std::string_view key) const {
        return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
    }

    // Returns the error for the caller to throw. The found kind is the JSON library's name, so
    // 80.0 for an integer reads "expected an integer, found number".
    [[nodiscard]] StyleTTS2Error mismatch(std::string_view key, const char* expected,
                                          const Json& found) const {
        return StyleTTS2Error::invalidConfiguration("key \"" + keyPath(key) + "\": expected " + expected +
                                                    ", found " + found.type_name());
    }

    // Not owned: the document has to live as long as any Reader on it.
    const Json& object_;
    std::string path_;
};

void requireValue(const char* keyPath, int64_t found, int64_t expected) {
    if (found != expected) {
        throw StyleTTS2Error::invalidConfiguration(std::string(keyPath) + "=" + std::to_string(found) +
                                                   ", expected " + std::to_string(expected));
    }
}

} // namespace

// Sections and keys are read in codingKeys order, so with several faults in a document the first
// in that order is the one reported. Values are not judged here beyond their type and range.
StyleTTS2BundleConfig StyleTTS2BundleConfig::fromJson(const Json& document) {
    if (!document.is_object()) {
        throw StyleTTS2Error::invalidConfiguration(
            std::string("expected an object at the top level, found ") + document.type_name());
    }
    const Reader top(document, "");
    StyleTTS2BundleConfig config;
    config.modelType = top.text(codingKeys[0]);

    const auto audio = top.object(codingKeys[1]);
    const auto& audioKeys = Audio::codingKeys;
    // Filled by position, so the order of codingKeys has to match the order of the struct's
    // fields. Swapping two integer keys would still compile and silently exchange their values.
    // The same holds for the sections below.
    config.audio = {audio.integer(audioKeys[0]), audio.integer(audioKeys[1]), audio.integer(audioKeys[2]),
                    audio.integer(audioKeys[3]), audio.integer(audioKeys[4])};

    const auto tokenizer = top.object(codingKeys[2]);
    const auto& tokenizerKeys = Tokenizer::codingKeys;
    config.tokenizer = {tokenizer.text(tokenizerKeys[0]), tokenizer.text(tokenizerKeys[1]),
                        tokenizer.integer(tokenizerKeys[2]), tokenizer.text(tokenizerKeys[3]),
                        tokenizer.integer(tokenizerKeys[4])};

    const auto model = top.object(codingKeys[3]);
    const auto& modelKeys = Model::codingKeys;
    config.model = {model.integer(modelKeys[0]), model.integer(modelKeys[1]), model.integer(modelKeys[2]),
                    model.integer(modelKeys[3]), model.integer(modelKeys[4])};

    const auto sampler = top.object(codingKeys[4]);
    const auto& samplerKeys = Sampler::codingKeys;
    config.sampler = {sampler.text(samplerKeys[0]), sampler.text(samplerKeys[1]),
                      sampler.integer(samplerKeys[2]), sampler.boolean(samplerKeys[3]),
                      sampler.float32(samplerKeys[4])};
    return config;
}

Json StyleTTS2BundleConfig::toJson() const {
    const auto key = [](std::string_view name) { return std::string(name); };
    Json document = Json::object();
    document[key(codingKeys[0])] = modelType;
    // The JSON library makes an object of a braced list when each entry is a pair that starts with
    // a string, hence the std::string keys.
    document[key(codingKeys[1])] = {
        {key(Audio::codingKeys[0]), audio.sampleRate}, {key(Audio::codingKeys[1]), audio.nFFT},
        {key(Audio::codingKeys[2]), audio.winLength},  {key(Audio::codingKeys[3]), audio.hopLength},
        {key(Audio::codingKeys[4]), audio.nMels},
    };
    document[key(codingKeys[2])] = {
        {key(Tokenizer::codingKeys[0]), tokenizer.type},
        {key(Tokenizer::codingKeys[1]), tokenizer.vocabFile},
        {key(Tokenizer::codingKeys[2]), tokenizer.nTokens},
        {key(Tokenizer::codingKeys[3]), tokenizer.padToken},
        {key(Tokenizer::codingKeys[4]), tokenizer.padId},
    };
    document[key(codingKeys[3])] = {
        {key(Model::codingKeys[0]), model.styleDim},    {key(Model::codingKeys[1]), model.hiddenDim},
        {key(Model::codingKeys[2]), model.nLayer},      {key(Model::codingKeys[3]), model.maxDur},
        {key(Model::codingKeys[4]), model.refStyleDim},
    };
    // The float is widened to double without loss, so fromJson narrows it back to the same value.
    document[key(codingKeys[4])] = {
        {key(Sampler::codingKeys[0]), sampler.type},
        {key(Sampler::codingKeys[1]), sampler.schedule},
        {key(Sampler::codingKeys[2]), sampler.numSteps},
        {key(Sampler::codingKeys[3]), sampler.classifierFreeGuidance},
        {key(Sampler::codingKeys[4]), static_cast<double>(sampler.cfgScaleDefault)},
    };
    return document;
}

// Each failure below names the file by its last path component, not the full path.
StyleTTS2BundleConfig StyleTTS2BundleConfig::load(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    std::error_code ignored;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // is also reported as not found.
    if (!std::filesystem::exists(path, ignored)) throw StyleTTS2Error::modelNotFound(name);
    const std::string text = platform::system::readFile(path);
    // Works on the raw text, so a document nested too deeply is refused before a tree is built
    // from it.
    if (jsonNestsTooDeep(text)) throw StyleTTS2Error::invalidConfiguration(name + ": " + jsonNestingReason());
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::exception& error) {
        throw StyleTTS2Error::invalidConfiguration(name + ": " + error.what());
    }
    try {
        // fromJson knows key paths but not the file, so its error is caught and thrown again with
        // the name in front, as for parse errors above.
        return fromJson(document);
    } catch (const StyleTTS2Error& error) {
        throw StyleTTS2Error::invalidConfiguration(name + ": " + error.message());
    }
}

// Stops at the first mismatch. The tokenizer's texts, model.nLayer, model.maxDur and the whole
// sampler section are not compared, so code that uses them cannot rely on particular values after
// this call.
void StyleTTS2BundleConfig::validate() const {
    // An exact, case-sensitive match, tested first so that a bundle for another model is reported
    // as such and not by some differing size.
    if (modelType != "styletts2") {
        throw StyleTTS2Error::invalidConfiguration("model_type=\"" + modelType +
                                                   "\", expected \"styletts2\"");
    }
    // The audio checks run in this order, not in field order; the first mismatch is the one reported.
    requireValue("audio.sample_rate", audio.sampleRate, StyleTTS2Constants::sampleRate);
    requireValue("audio.hop_length", audio.hopLength, StyleTTS2Constants::hopLength);
    requireValue("audio.n_mels", audio.nMels, StyleTTS2Constants::nMels);
    requireValue("audio.n_fft", audio.nFFT, StyleTTS2Constants::nFFT);
    requireValue("audio.win_length", audio.winLength, StyleTTS2Constants::winLength);
    requireValue("tokenizer.n_tokens", tokenizer.nTokens, StyleTTS2Constants::nTokens);
    requireValue("tokenizer.pad_id", tokenizer.padId, StyleTTS2Constants::padTokenId);
    requireValue("model.style_dim", model.styleDim, StyleTTS2Constants::styleDim);
    requireValue("model.hidden_dim", model.hiddenDim, StyleTTS2Constants::hiddenDim);
    requireValue("model.ref_s_dim", model.refStyleDim, StyleTTS2Constants::refStyleDim);
}

} // namespace corvandeli
