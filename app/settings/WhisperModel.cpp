/*
 * Converts a model to its raw name and back, and to the caption shown to the user. fromRaw()
 * searches with toRaw(), so the names are written in one place.
 */
#include "app/settings/WhisperModel.hpp"

#include <QString>

namespace sorabeni {

std::string_view toRaw(WhisperModel model) noexcept {
    switch (model) {
    case WhisperModel::small:
        return "openai_whisper-small";
    case WhisperModel::medium:
        return "openai_whisper-medium";
    case WhisperModel::largeV3:
        return "openai_whisper-large-v3";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "openai_whisper-large-v3";
}

template <>
std::optional<WhisperModel> fromRaw<WhisperModel>(std::string_view raw) {
    for (const WhisperModel model : allCases<WhisperModel>) {
        if (toRaw(model) == raw) return model;
    }
    // The comparison is exact, so a name in other letter case gives no model.
    return std::nullopt;
}

std::string displayName(WhisperModel model) {
    switch (model) {
    case WhisperModel::small:
        return qtTrId("model.small").toStdString();
    case WhisperModel::medium:
        return qtTrId("model.medium").toStdString();
    case WhisperModel::largeV3:
        return qtTrId("model.largeV3").toStdString();
    }
    return {};
}

} // namespace sorabeni
