/*
 * Turns the exceptions a model load can end with into the few causes a user can act on, and checks
 * whether a folder holds a usable copy. The classifiers share one walk: an error is rethrown to
 * learn its type, then the error nested in it, until one is recognised. A wrapper therefore does
 * not hide the cause beneath it. The hub questions rest on the first network error found, while
 * the file questions look at model, tokenizer, hub and speech errors. No state is kept between
 * calls.
 */
#include "app/session/ModelLoadError.hpp"

#include "platform/hub/HubError.hpp"
#include "platform/ml/MLModelError.hpp"
#include "platform/net/NetError.hpp"
#include "platform/system/Cancellation.hpp"
#include "platform/tokenizers/TokenizerError.hpp"
#include "speech/config/WhisperError.hpp"

#include <array>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

namespace sorabeni {

namespace {

// The folder and the detail close each worded message, so kind filesMissing for model m in /c with
// detail x reads "A file of m is missing or cannot be read (/c): x".
std::string describe(ModelLoadError::Kind kind, const std::string& model, const std::filesystem::path& folder,
                     const std::string& detail) {
    const std::string where = " (" + folder.string() + "): " + detail;
    switch (kind) {
    case ModelLoadError::Kind::noNetwork:
        return "The model hub cannot be reached and no complete copy of " + model + " is on disk" + where;
    case ModelLoadError::Kind::timedOut:
        return "The model hub did not answer in time and no complete copy of " + model + " is on disk" +
               where;
    case ModelLoadError::Kind::hubRefused:
        return "The model hub refused to send " + model + where;
    case ModelLoadError::Kind::filesMissing:
        return "A file of " + model + " is missing or cannot be read" + where;
    case ModelLoadError::Kind::filesDamaged:
        return "A file of " + model + " is cut short or malformed" + where;
    }
    // Reached only for a value outside the enumerators; the bare detail is then the whole message.
    return detail;
}

// Calls `visit` with `error` and each error nested in it, outermost first, until it returns true.
bool anyInChain(const std::exception_ptr& error,
                const std::function<bool(const std::exception_ptr&)>& visit) {
    // A null error skips the loop and gives false, so callers may pass an empty pointer.
    std::exception_ptr current = error;
    while (current) {
        if (visit(current)) return true;
        try {
            // An exception_ptr does not expose the type it holds; throwing it again and catching
            // it is the way to look inside.
            std::rethrow_exception(current);
        } catch (const std::nested_exception& nested) {
            // Matches an error thrown with std::throw_with_nested, whatever its other base. The
            // nested pointer is null when nothing was being handled at that throw, which ends the
            // loop.
            current = nested.nested_ptr();
        } catch (...) {
            // An error without the nested base is the innermost one; clearing the pointer ends the
            // walk.
            current = nullptr;
        }
    }
    return false;
}

// Copies the outermost network error out of the chain, so the result stays valid after the handler
// ends. Every other type answers false, which sends the walk one level deeper.
std::optional<platform::net::NetError> netError(const std::exception_ptr& error) {
    std::optional<platform::net::NetError> found;
    anyInChain(error, [&](const std::exception_ptr& each) {
        try {
            std::rethrow_exception(each);
        } catch (const platform::net::NetError& net) {
            found = net;
            return true;
        } catch (...) {
            return false;
        }
    });
    return found;
}

} // namespace

// The base class is initialised before the members, so describe() reads the strings while they are
// still whole; only afterwards are they moved into the fields.
ModelLoadError::ModelLoadError(Kind kind, std::string model, std::filesystem::path folder, std::string detail)
    : std::runtime_error(describe(kind, model, folder, detail)), kind_(kind), model_(std::move(model)),
      folder_(std::move(folder)), detail_(std::move(detail)) {}

std::optional<ModelLoadError::Kind> hubFailureKind(const std::exception_ptr& error) {
    using platform::net::NetError;
    const auto net = netError(error);
    if (!net) return std::nullopt;
    switch (net->kind()) {
    case NetError::Kind::transport:
        return ModelLoadError::Kind::noNetwork;
    case NetError::Kind::timedOut:
        return ModelLoadError::Kind::timedOut;
    case NetError::Kind::httpStatus:
        return ModelLoadError::Kind::hubRefused;
    // A request that was malformed is not the hub's failure, so it yields no kind, as if no
    // network error had been found.
    case NetError::Kind::invalidRequest:
        return std::nullopt;
    }
    return std::nullopt;
}

std::string hubFailureText(const std::exception_ptr& error) {
    const auto net = netError(error);
    return net ? net->description() : std::string();
}

bool hubOutOfReach(const std::exception_ptr& error) {
    const auto net = netError(error);
    if (!net) return false;
    // Status 503 gives true and 404 gives false. An error without a status counts as 0, hence as
    // an answer from the hub.
    if (net->kind() == platform::net::NetError::Kind::httpStatus) return net->status().value_or(0) >= 500;
    return net->kind() != platform::net::NetError::Kind::invalidRequest;
}

std::optional<ModelLoadError::Kind> modelFilesFailureKind(const std::exception_ptr& error) {
    using Kind = ModelLoadError::Kind;
    // Stays empty until a level is recognised, and its being set is what stops the walk, so the
    // outermost recognised error decides.
    std::optional<Kind> found;
    anyInChain(error, [&found](const std::exception_ptr& each) {
        try {
            std::rethrow_exception(each);
        } catch (const platform::ml::MLModelError& model) {
            // Not one this runtime cannot run, nor a caller's mistake: a file missing or malformed.
            if (model.kind() == platform::ml::MLModelError::Kind::io) found = Kind::filesMissing;
            if (model.kind() == platform::ml::MLModelError::Kind::corrupt) found = Kind::filesDamaged;
        } catch (const platform::tokenizers::TokenizerError& tokenizer) {
            // Every tokenizer error other than an unreadable file counts as damage, including any
            // kind added later.
            found = tokenizer.kind() == platform::tokenizers::TokenizerError::Kind::unreadableFile
                        ? Kind::filesMissing
                        : Kind::filesDamaged;
        } catch (const platform::hub::HubError& hub) {
            if (hub.kind() == platform::hub::HubError::Kind::fileMissing) found = Kind::filesMissing;
        } catch (const velonskrit::WhisperError& whisper) {
            // Raised by the load for a model file that is not in the folder; the construction's
            // download failures carry their cause nested and are the hub's.
            if (std::string_view(whisper.what()).starts_with("Model file not found at "))
                found = Kind::filesMissing;
        } catch (...) {
        }
        return found.has_value();
    });
    return found;
}

bool isCancellation(const std::exception_ptr& error) {
    return anyInChain(error, [](const std::exception_ptr& each) {
        try {
            std::rethrow_exception(each);
        } catch (const platform::system::CancellationError&) {
            return true;
        } catch (...) {
            return false;
        }
    });
}

bool isCompleteModelCopy(const std::filesystem::path& folder) {
    constexpr std::array<std::string_view, 3> kModels{"MelSpectrogram", "AudioEncoder", "TextDecoder"};
    std::error_code ignored;
    const auto isFile = [&](const std::filesystem::path& path) {
        // The error_code overload keeps a path that cannot be examined from throwing; it simply
        // counts as no file.
        return std::filesystem::is_regular_file(path, ignored);
    };
    for (const std::string_view name : kModels) {
        const auto compiled = folder / (std::string(name) + ".mlmodelc");
        const auto package = folder / (std::string(name) + ".mlpackage");
        // Each model is judged by itself, so compiled folders and packages may be mixed within one
        // set.
        const bool whole = (isFile(compiled / "coremldata.bin") && isFile(compiled / "model.mil")) ||
                           isFile(package / "Manifest.json");
        if (!whole) return false;
    }
    return true;
}

} // namespace sorabeni
