/*
 * Keeps one optional set of options under a mutex: the first start() fills it, and both
 * isEnabled() and prepare() treat an empty ingest address as disabled.
 */
#include "platform/crash/CrashReporter.hpp"

namespace platform::crash {

CrashReporter& CrashReporter::shared() {
    static CrashReporter reporter;
    return reporter;
}

void CrashReporter::start(const std::function<void(CrashReportOptions&)>& configure) {
    CrashReportOptions options;
    if (configure) configure(options);
    std::scoped_lock lock(mutex_);
    // By now configure has run even on a repeated call; only its result is dropped.
    if (options_) return;
    options_ = std::move(options);
}

bool CrashReporter::isEnabled() const {
    std::scoped_lock lock(mutex_);
    return options_ && !options_->ingestAddress.empty();
}

std::optional<CrashReportOptions> CrashReporter::options() const {
    std::scoped_lock lock(mutex_);
    return options_;
}

std::optional<CrashEvent> CrashReporter::prepare(CrashEvent event) const {
    std::function<std::optional<CrashEvent>(CrashEvent)> beforeSend;
    {
        std::scoped_lock lock(mutex_);
        if (!options_ || options_->ingestAddress.empty()) return std::nullopt;
        // Copying the hook lets it run after the lock is released, so a hook that calls back into
        // this reporter cannot deadlock.
        beforeSend = options_->beforeSend;
    }
    if (!beforeSend) return event;
    return beforeSend(std::move(event));
}

} // namespace platform::crash
