#pragma once

// The crash and error reporting client, as far as the application uses it: started once at
// launch with its options. This stand-in records the options and starts only when the ingest
// address is not empty; a started client passes each outgoing event through the options'
// before-send hook. No event leaves the process.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::crash {

struct CrashUser {
    std::string id;
    std::string email;
    std::string username;
    bool operator==(const CrashUser&) const = default;
};

struct CrashException {
    std::string type;
    std::string value; // the exception's text
    bool operator==(const CrashException&) const = default;
};

// One outgoing event.
struct CrashEvent {
    std::string message;
    std::optional<CrashUser> user;
    std::vector<CrashException> exceptions;
    std::vector<std::string> breadcrumbs;
    bool operator==(const CrashEvent&) const = default;
};

struct CrashReportOptions {
    // The project's address at the reporting service; empty: the client does not start.
    std::string ingestAddress;
    std::string release;
    std::string environment;
    bool attachStacktrace = false;
    bool sendDefaultPii = false;
    double tracesSampleRate = 0.0;
    // Gets each outgoing event and returns the one to send (nullopt drops it).
    std::function<std::optional<CrashEvent>(CrashEvent)> beforeSend;
};

// Thread-safe.
class CrashReporter {
public:
    CrashReporter() = default;

    // The process's client.
    [[nodiscard]] static CrashReporter& shared();

    // Lets `configure` fill fresh options and records them; the client is enabled when the
    // ingest address is not empty. Later calls are ignored: the client starts once.
    void start(const std::function<void(CrashReportOptions&)>& configure);

    [[nodiscard]] bool isEnabled() const;
    // The recorded options; nullopt before start().
    [[nodiscard]] std::optional<CrashReportOptions> options() const;

    // The event as it would be sent: after the before-send hook, or nullopt when the client is
    // not enabled or the hook drops it. The hook runs on the calling thread, unlocked.
    [[nodiscard]] std::optional<CrashEvent> prepare(CrashEvent event) const;

private:
    mutable std::mutex mutex_;
    // Guarded by mutex_.
    std::optional<CrashReportOptions> options_;
};

} // namespace platform::crash
