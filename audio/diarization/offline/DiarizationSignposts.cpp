/*
 * Marks named intervals on one shared signposter, created on first use; the ID made at
 * construction is passed to both marks and so pairs the end with its begin.
 */
#include "audio/diarization/offline/DiarizationSignposts.hpp"

#include <utility>

namespace corvandeli {

const platform::system::Signposter& diarizationSignposter() {
    static const platform::system::Signposter signposter("com.corvandeli.diarization", "PointsOfInterest");
    return signposter;
}

SignpostInterval::SignpostInterval(std::string name)
    : name_(std::move(name)), id_(diarizationSignposter().makeSignpostID()) {
    diarizationSignposter().emitBegin(name_, id_);
}

SignpostInterval::~SignpostInterval() {
    diarizationSignposter().emitEnd(name_, id_);
}

} // namespace corvandeli
