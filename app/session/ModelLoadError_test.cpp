/*
 * Checks the sorting of load failures, the recognition of a stopped load, the test for a complete
 * copy and the wording of the messages. Each test runs a table of named cases, and the name is put
 * in the trace so that a failure tells which row broke. Errors are built by hand as exception
 * pointers, some wrapped in a second error, so neither a hub nor a model is needed. The folder
 * checks work on small placeholder files in temporary folders.
 */
#include "app/session/ModelLoadError.hpp"

#include "platform/hub/HubError.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/system/Files.hpp"
#include "platform/testing/TemporaryFolder.hpp"
#include "platform/tokenizers/TokenizerError.hpp"
#include "speech/config/WhisperError.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using platform::net::NetError;
using Kind = ModelLoadError::Kind;

// `cause` as the speech package's construction reports it: a "model not found" error with the
// cause nested in it.
std::exception_ptr nestedInModelNotFound(const std::exception_ptr& cause) {
    // std::throw_with_nested captures the exception being handled at that moment, so the cause
    // must first be thrown and the wrapper raised inside its handler. The cause must not be null,
    // since rethrowing a null pointer is undefined.
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        try {
            std::throw_with_nested(velonskrit::WhisperError(velonskrit::WhisperError::Kind::modelsUnavailable,
                                                            "Model not found."));
        } catch (...) {
            // Holds the wrapper, with the cause reachable through its nested_exception base.
            return std::current_exception();
        }
    }
    // Never reached, as the rethrow always throws and the inner handler returns; it gives the
    // function a return on its last path.
    return nullptr;
}

// Every row goes through all three classifiers, so it also states which of them must stay silent:
// a network error must not be reported as a file problem, nor a damaged file as the hub's. The
// wrapped row shows that the wrapper's own text, "Model not found.", is not taken for the "Model
// file not found at " prefix that means a missing file.
TEST(ModelLoadErrorTest, TellsTheHubsPartAndMissingOrDamagedFilesFromTheErrorOrItsCause) {
    const auto net = [](NetError error) { return std::make_exception_ptr(error); };
    const struct {
        const char* name;
        std::exception_ptr error;
        std::optional<Kind> hub;
        // Kept apart from the kind because the two can differ: 503 and 404 are both hubRefused,
        // yet only 503 lets a copy on disk stand in.
        bool outOfReach;
        std::optional<Kind> files;
    } cases[] = {
        {"connection refused", net(NetError(NetError::Kind::transport, "http://hub", "Connection refused")),
         Kind::noNetwork, true, std::nullopt},
        {"name not resolved",
         net(NetError(NetError::Kind::transport, "http://hub", "Could not resolve host")), Kind::noNetwork,
         true, std::nullopt},
        {"time-out", net(NetError(NetError::Kind::timedOut, "http://hub", "")), Kind::timedOut, true,
         std::nullopt},
        {"server error", net(NetError("http://hub", 503, "busy")), Kind::hubRefused, true, std::nullopt},
        {"refused request", net(NetError("http://hub", 404, "no such model")), Kind::hubRefused, false,
         std::nullopt},
        {"malformed request", net(NetError(NetError::Kind::invalidRequest, "http://hub", "bad")),
         std::nullopt, false, std::nullopt},
        {"nested in model not found",
         nestedInModelNotFound(net(NetError(NetError::Kind::transport, "http://hub", "Connection refused"))),
         Kind::noNetwork, true, std::nullopt},
        {"a malformed model file",
         std::make_exception_ptr(
             platform::ml::MLModelError(platform::ml::MLModelError::Kind::corrupt, "bad")),
         std::nullopt, false, Kind::filesDamaged},
        {"a model this runtime cannot run",
         std::make_exception_ptr(
             platform::ml::MLModelError(platform::ml::MLModelError::Kind::unsupported, "op")),
         std::nullopt, false, std::nullopt},
        {"a model file not in the folder",
         std::make_exception_ptr(
             velonskrit::WhisperError(velonskrit::WhisperError::Kind::modelsUnavailable,
                                      "Model file not found at /m/AudioEncoder.mlmodelc")),
         std::nullopt, false, Kind::filesMissing},
        {"a model file that cannot be read",
         std::make_exception_ptr(platform::ml::MLModelError(platform::ml::MLModelError::Kind::io,
                                                            "AudioEncoder: model.mil is missing")),
         std::nullopt, false, Kind::filesMissing},
        {"a tokenizer file not in the folder",
         std::make_exception_ptr(platform::hub::HubError(platform::hub::HubError::Kind::fileMissing, "/m")),
         std::nullopt, false, Kind::filesMissing},
        {"a tokenizer file that cannot be read",
         std::make_exception_ptr(platform::tokenizers::TokenizerError(
             platform::tokenizers::TokenizerError::Kind::unreadableFile, "tokenizer.json", "", "denied")),
         std::nullopt, false, Kind::filesMissing},
        {"a tokenizer file cut short",
         std::make_exception_ptr(
             platform::tokenizers::TokenizerError(platform::tokenizers::TokenizerError::Kind::invalidJson,
                                                  "tokenizer.json", "", "unexpected end")),
         std::nullopt, false, Kind::filesDamaged},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")), std::nullopt, false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hubFailureKind(c.error), c.hub);
        EXPECT_EQ(hubOutOfReach(c.error), c.outOfReach);
        EXPECT_EQ(modelFilesFailureKind(c.error), c.files);
    }
}

// A load the program's end stopped is no failure, also when the speech package wraps the stop.
TEST(ModelLoadErrorTest, TellsAStoppedLoadFromAFailedOne) {
    // One cancellation serves two rows, bare and wrapped, so the only difference between them is
    // the nesting.
    const auto stopped = std::make_exception_ptr(platform::system::CancellationError());
    const struct {
        const char* name;
        std::exception_ptr error;
        // A time-out also ends a load early, but must stay false here, because it is a failure to
        // report and not a stop.
        bool cancelled;
    } cases[] = {
        {"stopped", stopped, true},
        {"stopped, nested", nestedInModelNotFound(stopped), true},
        {"timed out", std::make_exception_ptr(NetError(NetError::Kind::timedOut, "http://hub", "")), false},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isCancellation(c.error), c.cancelled);
    }
}

// Rows vary which models are present and in which form. The package row leaves the encoder out of
// the compiled list, so it passes only if a manifest alone is accepted in place of a compiled
// folder.
TEST(ModelLoadErrorTest, OnlyAWholeModelSetIsACompleteCopy) {
    // Lays down the two files a compiled model is recognised by. Their content is a single letter
    // because only their presence is examined, so a complete copy here is not one that could be
    // loaded.
    const auto compiled = [](const std::filesystem::path& folder, const char* name) {
        const auto model = folder / (std::string(name) + ".mlmodelc");
        std::filesystem::create_directories(model);
        platform::system::writeFileAtomically(model / "coremldata.bin", "x");
        platform::system::writeFileAtomically(model / "model.mil", "x");
    };
    const struct {
        const char* name;
        std::vector<const char*> compiledModels;
        bool packagedEncoder;
        bool complete;
    } cases[] = {
        {"all three compiled", {"MelSpectrogram", "AudioEncoder", "TextDecoder"}, false, true},
        {"the encoder as a package", {"MelSpectrogram", "TextDecoder"}, true, true},
        {"a download cut before the decoder", {"MelSpectrogram", "AudioEncoder"}, false, false},
        {"nothing", {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop because each row counts on starting from an empty folder;
        // models left by an earlier row could make an incomplete set look whole.
        const platform::testing::TemporaryFolder folder("sorabeni-model-copy");
        for (const char* name : c.compiledModels) compiled(folder.path(), name);
        if (c.packagedEncoder) {
            std::filesystem::create_directories(folder.path() / "AudioEncoder.mlpackage");
            platform::system::writeFileAtomically(folder.path() / "AudioEncoder.mlpackage" / "Manifest.json",
                                                  "{}");
        }
        EXPECT_EQ(isCompleteModelCopy(folder.path()), c.complete);
    }
    // A compiled folder without its program is a download cut short.
    const platform::testing::TemporaryFolder partial("sorabeni-model-copy");
    for (const char* name : {"MelSpectrogram", "AudioEncoder", "TextDecoder"}) compiled(partial.path(), name);
    // The description file stays in place, so this fails if the check ever accepts a compiled
    // folder on one of its two files. The decoder is also the last model looked at, which shows
    // that two whole models before it do not settle the answer.
    std::filesystem::remove(partial.path() / "TextDecoder.mlmodelc" / "model.mil");
    EXPECT_FALSE(isCompleteModelCopy(partial.path()));
}

// Compares whole strings, so any change to the wording, the folder in brackets or the detail after
// the colon must be made here too. The table has a row for each kind; a new kind needs its own row
// as well as its own case in the message switch.
TEST(ModelLoadErrorTest, DescriptionsNameTheModelItsFolderAndTheCause) {
    const struct {
        Kind kind;
        const char* text;
    } cases[] = {
        {Kind::noNetwork,
         "The model hub cannot be reached and no complete copy of openai_whisper-small is on disk (/c/m): x"},
        {Kind::timedOut, "The model hub did not answer in time and no complete copy of openai_whisper-small "
                         "is on disk (/c/m): x"},
        {Kind::hubRefused, "The model hub refused to send openai_whisper-small (/c/m): x"},
        {Kind::filesMissing, "A file of openai_whisper-small is missing or cannot be read (/c/m): x"},
        {Kind::filesDamaged, "A file of openai_whisper-small is cut short or malformed (/c/m): x"},
    };
    for (const auto& c : cases) {
        const ModelLoadError error(c.kind, "openai_whisper-small", "/c/m", "x");
        // description() returns what(), so this reads the text composed once in the constructor.
        EXPECT_EQ(error.description(), c.text);
    }
}

} // namespace
} // namespace sorabeni
