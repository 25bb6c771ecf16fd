/*
 * Works out which output of a step model plays which part. Discovery sorts the outputs into groups
 * by exact shape, orders the cache and position names by the numbers in them, and then checks the
 * group sizes against the expected layer count. After that, entry i of both lists stands for layer
 * i. A mismatch is thrown as a DiscoveryError whose text is composed by a factory for each kind.
 */
#include "audio/tts/pockettts/PocketTtsLayerKeys.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "platform/text/Characters.hpp"
#include "platform/text/UnicodeProperties.hpp"
#include "platform/text/Utf8.hpp"

namespace corvandeli {

namespace {

// The largest key, so names without a readable number sort behind the numbered ones. A name that
// really carries this number ties with them and is ordered by text.
constexpr int64_t kNoKey = std::numeric_limits<int64_t>::max();

// A decimal signed 64-bit integer: an optional sign, then ASCII digits only.
std::optional<int64_t> parseInt64(std::string_view text) {
    // std::from_chars takes a leading minus but no plus, so the plus is removed here. "+-5" has to
    // be refused at this point, or the remaining "-5" would parse.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    if (text.empty() || text == "-") {
        return std::nullopt;
    }
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "12a", which from_chars would otherwise accept
    // as 12. A number outside 64 bits arrives as an error code.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

template <typename KeyOf>
void sortByKey(std::vector<std::string>& names, KeyOf keyOf) {
    std::vector<std::pair<int64_t, std::string>> keyed;
    keyed.reserve(names.size());
    for (auto& name : names) {
        // std::move is only a cast here, so keyOf still reads the full name whichever argument is
        // evaluated first; the string is emptied when the pair is built.
        keyed.emplace_back(keyOf(name).value_or(kNoKey), std::move(name));
    }
    // UTF-8 byte order is Unicode scalar order.
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = std::move(keyed[i].second);
    }
}

std::string bool_text(bool value) {
    return value ? "true" : "false";
}

} // namespace

namespace detail {

// N is the text between the prefix and the next underscore, which must exist: "new_cache_12" has
// none and yields nothing. Division truncates toward zero, so "new_cache_1_out" and
// "new_cache_2_out" both give 0, and "new_cache_5_out" gives 2.
std::optional<int64_t> cacheLayerIndex(std::string_view name) {
    constexpr std::string_view kPrefix = "new_cache_";
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    const std::string_view rest = name.substr(kPrefix.size());
    const std::size_t underscore = rest.find('_');
    if (underscore == std::string_view::npos || underscore == 0) {
        return std::nullopt;
    }
    const auto n = parseInt64(rest.substr(0, underscore));
    if (!n) {
        return std::nullopt;
    }
    // Wide arithmetic, so the smallest N does not overflow.
    return static_cast<int64_t>((static_cast<__int128>(*n) - 1) / 2);
}

// Walks back from the end until a character is not numeric, putting each one in front so the
// digits keep their order. A non-ASCII numeric character rejects the whole run instead of
// shortening it. A sign is not part of the run.
std::optional<int64_t> trailingNumber(std::string_view name) {
    const auto characters = platform::text::characters(name);
    std::string run;
    for (auto it = characters.rbegin(); it != characters.rend(); ++it) {
        const auto scalar = platform::text::firstScalar(*it);
        if (!scalar || !platform::text::hasNumericType(*scalar)) {
            break;
        }
        run.insert(0, *it);
    }
    if (run.empty() || !std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return parseInt64(run);
}

// Numeric order matters from two digits on: by text, "new_cache_11_out" would come before
// "new_cache_3_out", although their layers are 5 and 1.
void sortInCacheOrder(std::vector<std::string>& names) {
    sortByKey(names, cacheLayerIndex);
}

void sortInNumberOrder(std::vector<std::string>& names) {
    sortByKey(names, trailingNumber);
}

} // namespace detail

PocketTtsLayerKeys::DiscoveryError::DiscoveryError(Kind kind, std::string modelName, const std::string& text)
    : std::runtime_error(text), kind_(kind), modelName_(std::move(modelName)) {}

PocketTtsLayerKeys::DiscoveryError PocketTtsLayerKeys::DiscoveryError::shapeMismatch(std::string modelName,
                                                                                     int64_t expectedLayers,
                                                                                     int64_t actualCaches) {
    // The text is built before modelName is moved into the error; the other way round the message
    // could lose the name.
    const std::string text = "PocketTTS layer-key discovery on " + modelName + ": expected " +
                             std::to_string(expectedLayers) + " cache outputs, found " +
                             std::to_string(actualCaches);
    return {Kind::shapeMismatch, std::move(modelName), text};
}

PocketTtsLayerKeys::DiscoveryError
PocketTtsLayerKeys::DiscoveryError::positionMismatch(std::string modelName, int64_t cacheCount,
                                                     int64_t positionCount) {
    const std::string text = "PocketTTS layer-key discovery on " + modelName + ": " +
                             std::to_string(cacheCount) + " cache outputs but " +
                             std::to_string(positionCount) + " position outputs";
    return {Kind::positionMismatch, std::move(modelName), text};
}

PocketTtsLayerKeys::DiscoveryError
PocketTtsLayerKeys::DiscoveryError::missingFlowLMOutputs(std::string modelName, bool hasTransformer,
                                                         bool hasEos) {
    const std::string text = "PocketTTS " + modelName +
                             " missing flowlm outputs (transformer=" + bool_text(hasTransformer) +
                             ", eos=" + bool_text(hasEos) + ")";
    return {Kind::missingFlowLMOutputs, std::move(modelName), text};
}

// Shapes are compared as whole lists, so {1} and {1, 1, 1} stay apart although both hold one
// element. Outputs of another shape, or without an array constraint, are ignored. If several
// outputs have the transformer or the end-of-speech shape, the last one in the description is
// kept.
PocketTtsLayerKeys PocketTtsLayerKeys::discover(const platform::ml::MLModelDescription& description,
                                                bool requireFlowLMOutputs, int64_t expectedLayers,
                                                const std::string& modelName) {
    namespace Shapes = PocketTtsOutputShapes;
    PocketTtsLayerKeys keys;
    std::optional<std::string> transformer;
    std::optional<std::string> eos;
    for (const auto& output : description.outputs) {
        if (!output.multiArrayConstraint) {
            continue;
        }
        const auto& shape = output.multiArrayConstraint->shape;
        if (shape == Shapes::cacheOutputShape) {
            keys.cacheKeys.push_back(output.name);
        } else if (shape == Shapes::positionOutputShape) {
            keys.positionKeys.push_back(output.name);
        } else if (shape == Shapes::transformerOutputShape) {
            transformer = output.name;
        } else if (shape == Shapes::eosOutputShape) {
            eos = output.name;
        }
    }
    detail::sortInCacheOrder(keys.cacheKeys);
    detail::sortInNumberOrder(keys.positionKeys);
    const auto caches = static_cast<int64_t>(keys.cacheKeys.size());
    const auto positions = static_cast<int64_t>(keys.positionKeys.size());
    if (caches != expectedLayers) {
        throw DiscoveryError::shapeMismatch(modelName, expectedLayers, caches);
    }
    // The cache count already equals expectedLayers here, so comparing positions with
    // expectedLayers also compares them with the caches, as the error text puts it.
    if (positions != expectedLayers) {
        throw DiscoveryError::positionMismatch(modelName, caches, positions);
    }
    if (requireFlowLMOutputs) {
        if (!transformer || !eos) {
            throw DiscoveryError::missingFlowLMOutputs(modelName, transformer.has_value(), eos.has_value());
        }
        // Copied into the result only on request; a model that merely happens to have such outputs
        // leaves both keys empty.
        keys.transformerOut = std::move(transformer);
        keys.eosLogit = std::move(eos);
    }
    return keys;
}

} // namespace corvandeli
