/*
 * Works out, from a Mimi decoder's model description, which output carries the audio and which
 * output feeds each state input on the next step. The audio output is found by shape and set aside
 * first. State inputs are then paired with an output of the same name, or else with the next free
 * output of the same shape. That second way relies on two orders agreeing: the fixed list of input
 * names and the trailing numbers of the output names.
 */
#include "audio/tts/pockettts/PocketTtsMimiKeys.hpp"

#include <deque>
#include <utility>

#include "audio/tts/pockettts/PocketTtsLayerKeys.hpp"

namespace corvandeli {

namespace {

// Writes {1, 1, 1920} as "[1, 1, 1920]" and an empty shape as "[]".
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
    }
    return text + "]";
}

} // namespace

// The order matters. Inputs that share a shape draw from one queue of outputs in this order, so
// swapping two of them would swap their states without an error. It is also the order of
// stateMapping.
const std::array<std::string_view, 24> PocketTtsMimiKeys::mimiStateInputNames = {
    "upsample_partial", "attn0_cache",      "attn0_offset",    "attn1_cache",      "attn1_offset",
    "conv0_prev",       "conv0_first",      "convtr0_partial", "res0_conv0_prev",  "res0_conv0_first",
    "res0_conv1_prev",  "res0_conv1_first", "convtr1_partial", "res1_conv0_prev",  "res1_conv0_first",
    "res1_conv1_prev",  "res1_conv1_first", "convtr2_partial", "res2_conv0_prev",  "res2_conv0_first",
    "res2_conv1_prev",  "res2_conv1_first", "conv_final_prev", "conv_final_first",
};

PocketTtsMimiKeys::DiscoveryError::DiscoveryError(Kind kind, std::string name, std::vector<int64_t> shape,
                                                  const std::string& text)
    : std::runtime_error(text), kind_(kind), name_(std::move(name)), shape_(std::move(shape)) {}

PocketTtsMimiKeys::DiscoveryError
PocketTtsMimiKeys::DiscoveryError::unmatchedStateInput(std::string name, std::vector<int64_t> shape) {
    // The text is built first, because name and shape are moved from in the return statement.
    const std::string text =
        "PocketTTS Mimi decoder: no output of shape " + shapeText(shape) + " for state input '" + name + "'";
    return {Kind::unmatchedStateInput, std::move(name), std::move(shape), text};
}

PocketTtsMimiKeys::DiscoveryError PocketTtsMimiKeys::DiscoveryError::missingAudioOutput() {
    return {
        Kind::missingAudioOutput, {}, {}, "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output"};
}

PocketTtsMimiKeys PocketTtsMimiKeys::discover(const platform::ml::MLModelDescription& description) {
    PocketTtsMimiKeys keys;
    bool hasAudio = false;
    // The first output with the audio shape wins; later ones stay available for state inputs of
    // that shape.
    for (const auto& output : description.outputs) {
        if (output.multiArrayConstraint &&
            output.multiArrayConstraint->shape == PocketTtsOutputShapes::mimiAudioOutputShape) {
            keys.audioOutput = output.name;
            hasAudio = true;
            break;
        }
    }
    if (!hasAudio) {
        throw DiscoveryError::missingAudioOutput();
    }
    for (const auto& input : description.inputs) {
        // "latent" is not carried from step to step, so it is kept out of the state shapes, as are
        // inputs without an array shape.
        if (input.name != "latent" && input.multiArrayConstraint) {
            keys.stateShapes[input.name] = input.multiArrayConstraint->shape;
        }
    }
    std::map<std::string, std::string> sameNamed;
    std::map<std::vector<int64_t>, std::vector<std::string>> byShape;
    for (const auto& output : description.outputs) {
        // The audio output must not enter the queues, or a state input of the same shape could be
        // given it.
        if (output.name == keys.audioOutput) {
            continue;
        }
        // An output named like an input is reserved for that input. Keeping it out of byShape
        // prevents another input of equal shape from taking it.
        if (keys.stateShapes.contains(output.name)) {
            sameNamed[output.name] = output.name;
        } else if (output.multiArrayConstraint) {
            byShape[output.multiArrayConstraint->shape].push_back(output.name);
        }
    }
    std::map<std::vector<int64_t>, std::deque<std::string>> unused;
    for (auto& [shape, names] : byShape) {
        // Sorting by number rather than by text puts "x2" before "x10". If attn0_offset and
        // attn1_offset share a shape and these are its two outputs, the first gets "x2" and the
        // second "x10".
        detail::sortInNumberOrder(names);
        unused[shape] = std::deque<std::string>(names.begin(), names.end());
    }
    for (const std::string_view nameView : mimiStateInputNames) {
        const std::string name(nameView);
        const auto recorded = keys.stateShapes.find(name);
        // A decoder without this input is accepted and simply gets a shorter mapping.
        if (recorded == keys.stateShapes.end()) {
            continue;
        }
        if (sameNamed.contains(name)) {
            keys.stateMapping.push_back({name, name});
            continue;
        }
        const auto list = unused.find(recorded->second);
        // Fails when no output has this shape and also when earlier inputs have used them all:
        // with three inputs but two outputs of one shape, the third input is reported.
        if (list == unused.end() || list->second.empty()) {
            throw DiscoveryError::unmatchedStateInput(name, recorded->second);
        }
        keys.stateMapping.push_back({name, list->second.front()});
        // Removing the name ensures that no output feeds two inputs. Outputs still queued at the
        // end are ignored.
        list->second.pop_front();
    }
    return keys;
}

} // namespace corvandeli
