/*
 * Keeps a speaker's name, slot and two segment lists behind one mutex and hands out copies of
 * them. Segments come in through the append methods; tentative ones are either dropped by
 * clearTentative, when newer predictions replace them, or moved to the finalized list by finalize.
 * Taking a snapshot and rolling back to it cover everything but the identifier. The helpers in the
 * unnamed namespace take no lock, so their callers hold mutex_ while using them.
 */
#include "audio/diarization/streaming/DiarizerSpeaker.hpp"

namespace corvandeli {

namespace {

// Each segment counts with its own frame duration: 15 and 10 frames of 0.08 s give 2 s. An empty
// list gives 0.
float durationOf(const std::vector<DiarizerSegment>& segments) noexcept {
    float sum = 0;
    for (const auto& s : segments)
        sum += s.frameDurationSeconds * static_cast<float>(s.endFrame - s.startFrame);
    return sum;
}

int64_t framesOf(const std::vector<DiarizerSegment>& segments) noexcept {
    int64_t sum = 0;
    for (const auto& s : segments) sum += s.endFrame - s.startFrame;
    return sum;
}

std::optional<DiarizerSegment> popBack(std::vector<DiarizerSegment>& segments) {
    if (segments.empty()) return std::nullopt;
    // Moved out before pop_back(), which destroys the element that back() refers to.
    auto last = std::move(segments.back());
    segments.pop_back();
    return last;
}

} // namespace

DiarizerSpeaker::DiarizerSpeaker(platform::system::Uuid id, int64_t index, std::optional<std::string> name)
    : id_(id), name_(std::move(name)), index_(index) {}

DiarizerSpeaker::DiarizerSpeaker(const Snapshot& snapshot)
    : id_(platform::system::Uuid::random()), name_(snapshot.name), index_(snapshot.index),
      finalizedSegments_(snapshot.finalizedSegments), tentativeSegments_(snapshot.tentativeSegments) {}

std::optional<std::string> DiarizerSpeaker::name() const {
    std::scoped_lock lock(mutex_);
    return name_;
}
void DiarizerSpeaker::setName(std::optional<std::string> name) {
    std::scoped_lock lock(mutex_);
    name_ = std::move(name);
}
int64_t DiarizerSpeaker::index() const {
    std::scoped_lock lock(mutex_);
    return index_;
}
void DiarizerSpeaker::setIndex(int64_t index) {
    std::scoped_lock lock(mutex_);
    index_ = index;
}

std::vector<DiarizerSegment> DiarizerSpeaker::finalizedSegments() const {
    std::scoped_lock lock(mutex_);
    return finalizedSegments_;
}
// Replaces the whole list as given. Order and isFinalized flags aren't checked, while
// lastSegment() and the pop methods take the final element as the latest.
void DiarizerSpeaker::setFinalizedSegments(std::vector<DiarizerSegment> segments) {
    std::scoped_lock lock(mutex_);
    finalizedSegments_ = std::move(segments);
}
std::vector<DiarizerSegment> DiarizerSpeaker::tentativeSegments() const {
    std::scoped_lock lock(mutex_);
    return tentativeSegments_;
}
void DiarizerSpeaker::setTentativeSegments(std::vector<DiarizerSegment> segments) {
    std::scoped_lock lock(mutex_);
    tentativeSegments_ = std::move(segments);
}

std::string DiarizerSpeaker::displayName() const {
    std::scoped_lock lock(mutex_);
    // A name that is set but empty is still returned; only a missing one falls back to the slot.
    return name_ ? *name_ : "Speaker " + std::to_string(index_);
}
bool DiarizerSpeaker::hasSegments() const {
    std::scoped_lock lock(mutex_);
    return !finalizedSegments_.empty() || !tentativeSegments_.empty();
}
int64_t DiarizerSpeaker::segmentCount() const {
    std::scoped_lock lock(mutex_);
    return std::ssize(finalizedSegments_) + std::ssize(tentativeSegments_);
}
int64_t DiarizerSpeaker::finalizedSegmentCount() const {
    std::scoped_lock lock(mutex_);
    return std::ssize(finalizedSegments_);
}
int64_t DiarizerSpeaker::tentativeSegmentCount() const {
    std::scoped_lock lock(mutex_);
    return std::ssize(tentativeSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::lastSegment() const {
    std::scoped_lock lock(mutex_);
    if (!tentativeSegments_.empty()) return tentativeSegments_.back();
    if (!finalizedSegments_.empty()) return finalizedSegments_.back();
    return std::nullopt;
}
float DiarizerSpeaker::speechDuration() const {
    std::scoped_lock lock(mutex_);
    // Both lists are summed under one lock, so a finalize() on another thread can't make a segment
    // count twice or not at all.
    return durationOf(finalizedSegments_) + durationOf(tentativeSegments_);
}
float DiarizerSpeaker::finalizedSpeechDuration() const {
    std::scoped_lock lock(mutex_);
    return durationOf(finalizedSegments_);
}
float DiarizerSpeaker::tentativeSpeechDuration() const {
    std::scoped_lock lock(mutex_);
    return durationOf(tentativeSegments_);
}
int64_t DiarizerSpeaker::speechFrameCount() const {
    std::scoped_lock lock(mutex_);
    return framesOf(finalizedSegments_) + framesOf(tentativeSegments_);
}
int64_t DiarizerSpeaker::finalizedSpeechFrameCount() const {
    std::scoped_lock lock(mutex_);
    return framesOf(finalizedSegments_);
}
int64_t DiarizerSpeaker::tentativeSpeechFrameCount() const {
    std::scoped_lock lock(mutex_);
    return framesOf(tentativeSegments_);
}

void DiarizerSpeaker::finalize() {
    std::scoped_lock lock(mutex_);
    // Copied as they are, isFinalized included. Counts and durations go by the list a segment is
    // in, not by its flag.
    finalizedSegments_.insert(finalizedSegments_.end(), tentativeSegments_.begin(), tentativeSegments_.end());
    tentativeSegments_.clear();
}
// Name, slot and identifier stay, so readers holding the pointer keep the same speaker, now
// without segments.
void DiarizerSpeaker::reset() {
    std::scoped_lock lock(mutex_);
    finalizedSegments_.clear();
    tentativeSegments_.clear();
}
// With keepingName a rename made after the snapshot survives; the slot and both lists go back in
// either case.
void DiarizerSpeaker::rollback(const Snapshot& snapshot, bool keepingName) {
    std::scoped_lock lock(mutex_);
    if (!keepingName) name_ = snapshot.name;
    index_ = snapshot.index;
    finalizedSegments_ = snapshot.finalizedSegments;
    tentativeSegments_ = snapshot.tentativeSegments;
}
DiarizerSpeaker::Snapshot DiarizerSpeaker::takeSnapshot() const {
    std::scoped_lock lock(mutex_);
    // The values must follow the order in which Snapshot declares its members.
    return Snapshot{name_, index_, finalizedSegments_, tentativeSegments_};
}
void DiarizerSpeaker::clearTentative(bool keepingCapacity) {
    std::scoped_lock lock(mutex_);
    if (keepingCapacity) {
        // clear() keeps the buffer, which suits a list refilled with every chunk.
        tentativeSegments_.clear();
    } else {
        // The temporary takes over the buffer and frees it at the end of the statement; clear()
        // alone would hold on to the memory.
        std::vector<DiarizerSegment>().swap(tentativeSegments_);
    }
}

void DiarizerSpeaker::appendTentative(DiarizerSegment segment) {
    std::scoped_lock lock(mutex_);
    tentativeSegments_.push_back(std::move(segment));
}
void DiarizerSpeaker::appendFinalized(DiarizerSegment segment) {
    std::scoped_lock lock(mutex_);
    finalizedSegments_.push_back(std::move(segment));
}
// Reading the flag and moving the segment in one expression is fine: std::move only casts, and the
// contents leave inside push_back, after the list has been chosen.
void DiarizerSpeaker::append(DiarizerSegment segment) {
    std::scoped_lock lock(mutex_);
    (segment.isFinalized ? finalizedSegments_ : tentativeSegments_).push_back(std::move(segment));
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastTentative() {
    std::scoped_lock lock(mutex_);
    return popBack(tentativeSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLastFinalized() {
    std::scoped_lock lock(mutex_);
    return popBack(finalizedSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast(bool fromFinalized) {
    std::scoped_lock lock(mutex_);
    // No fallback here: an empty chosen list gives nullopt even when the other one has segments.
    return popBack(fromFinalized ? finalizedSegments_ : tentativeSegments_);
}
std::optional<DiarizerSegment> DiarizerSpeaker::popLast() {
    std::scoped_lock lock(mutex_);
    if (!tentativeSegments_.empty()) return popBack(tentativeSegments_);
    return popBack(finalizedSegments_);
}
std::optional<DiarizerSegment>
DiarizerSpeaker::popLastIf(const std::function<bool(const DiarizerSegment&)>& predicate) {
    std::scoped_lock lock(mutex_);
    auto& list = tentativeSegments_.empty() ? finalizedSegments_ : tentativeSegments_;
    // The predicate runs with mutex_ held, and that mutex isn't recursive, so it must judge by the
    // segment it is given and not call this speaker.
    if (list.empty() || !predicate(list.back())) return std::nullopt;
    return popBack(list);
}

} // namespace corvandeli
