/*
 * Builds the errors that diarization reports: each factory pairs a kind with a fixed Japanese
 * prefix followed by the caller's detail, and callers need them because the constructors taking a
 * kind are private.
 */
#include "app/session/SessionServices.hpp"

namespace sorabeni {

SpeakerDiarizationService::DiarizationError
SpeakerDiarizationService::DiarizationError::modelLoadFailed(const std::string& detail) {
    return {Kind::modelLoadFailed, "話者識別モデルのロードに失敗しました: " + detail};
}

OfflineDiarizationService::DiarizationError
OfflineDiarizationService::DiarizationError::modelLoadFailed(const std::string& detail) {
    return {Kind::modelLoadFailed, "オフライン話者識別モデルのロードに失敗: " + detail};
}

OfflineDiarizationService::DiarizationError
OfflineDiarizationService::DiarizationError::processFailed(const std::string& detail) {
    return {Kind::processFailed, "オフライン話者識別の処理に失敗: " + detail};
}

} // namespace sorabeni
