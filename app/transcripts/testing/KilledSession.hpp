#pragma once

// Test support (header-only): a session killed mid-meeting. The session-writes driver
// (app/transcripts/driver) records a session until it has reported the wanted seconds on disk;
// then it is killed with SIGKILL, and the test looks at what a new start finds.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sorabeni::testing {

// Runs `driver` over the two folders (with "--no-lines" unless `lines`: a session that wrote no
// transcript line yet) until it reported `seconds` seconds, kills it and returns the session's
// identifier. Throws std::runtime_error when it reports nothing for a minute or ends by itself.
inline std::string killSessionWritesDriver(const char* driver, const std::filesystem::path& recordings,
                                           const std::filesystem::path& transcripts, int64_t seconds,
                                           bool lines = true) {
    int output[2];
    if (::pipe(output) != 0) throw std::runtime_error("no pipe");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("no fork");
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        ::close(output[1]);
        ::execl(driver, driver, recordings.c_str(), transcripts.c_str(),
                lines ? static_cast<const char*>(nullptr) : "--no-lines", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    std::string id;
    int64_t reported = 0;
    std::string pending;
    std::string failure;
    while (reported < seconds && failure.empty()) {
        pollfd readable{.fd = output[0], .events = POLLIN, .revents = 0};
        if (::poll(&readable, 1, 60'000) != 1) {
            failure = "the driver reported nothing for a minute";
            break;
        }
        char buffer[256];
        const auto got = ::read(output[0], buffer, sizeof buffer);
        if (got <= 0) {
            failure = "the driver ended";
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string lineText = pending.substr(0, end);
            pending.erase(0, end + 1);
            const auto space = lineText.rfind(' ');
            id = lineText.substr(0, space);
            reported = std::stoll(lineText.substr(space + 1));
        }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(output[0]);
    if (!failure.empty()) throw std::runtime_error(failure);
    if (!WIFSIGNALED(status)) throw std::runtime_error("the driver was not killed");
    return id;
}

} // namespace sorabeni::testing
