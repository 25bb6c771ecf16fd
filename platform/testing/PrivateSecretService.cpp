#include "platform/testing/PrivateSecretService.hpp"

#include "platform/testing/TemporaryFolder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace platform::testing {
namespace {

// A started process, ended with SIGTERM and reaped when the owner dies, so that a constructor
// that fails half-way leaves nothing running.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) noexcept : pid_(pid) {}
    ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    ChildProcess& operator=(ChildProcess&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, 0);
        }
        return *this;
    }
    ~ChildProcess() { stop(); }

    // Waits until the process ends by itself; returns its wait status.
    int wait() noexcept {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = 0;
        return status;
    }

private:
    void stop() noexcept {
        if (pid_ <= 0) return; // never signal a process group by accident
        ::kill(pid_, SIGTERM);
        (void)wait();
    }

    pid_t pid_ = 0;
};

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    [[nodiscard]] int readEnd() const noexcept { return fds_[0]; }
    [[nodiscard]] int writeEnd() const noexcept { return fds_[1]; }
    void closeRead() noexcept { closeEnd(fds_[0]); }
    void closeWrite() noexcept { closeEnd(fds_[1]); }

private:
    static void closeEnd(int& fd) noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// What the child's standard streams and extra descriptors become.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    SpawnActions& use(int fd, int as) {
        posix_spawn_file_actions_adddup2(&actions_, fd, as);
        return *this;
    }
    // The daemons' chatter would only clutter the test's output.
    SpawnActions& discard(int fd) {
        posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        return *this;
    }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Found on this process's PATH; runs with `environment` ("NAME=value" entries).
ChildProcess spawn(const std::vector<std::string>& arguments, const SpawnActions& actions,
                   const std::vector<std::string>& environment) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    return ChildProcess(pid);
}

} // namespace

struct PrivateSecretService::Impl {
    TemporaryFolder root{"secret-service"};
    std::map<std::string, std::string> environment; // of the daemons: ours with a private home
    std::string address;
    // Declared last: stopped before the folder they use goes.
    ChildProcess bus;
    ChildProcess keyring;

    [[nodiscard]] std::vector<std::string> environmentStrings() const {
        std::vector<std::string> strings;
        for (const auto& [name, value] : environment) strings.push_back(name + "=" + value);
        return strings;
    }

    void prepareHome() {
        for (const char* folder : {"home", "data", "config", "cache", "run"}) {
            std::filesystem::create_directories(root.path() / folder);
        }
        ::chmod((root.path() / "run").c_str(), 0700);
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string_view::npos) {
                environment[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
            }
        }
        environment["HOME"] = (root.path() / "home").string();
        environment["XDG_DATA_HOME"] = (root.path() / "data").string();
        environment["XDG_CONFIG_HOME"] = (root.path() / "config").string();
        environment["XDG_CACHE_HOME"] = (root.path() / "cache").string();
        environment["XDG_RUNTIME_DIR"] = (root.path() / "run").string();
    }

    void startBus() {
        Pipe printed;
        SpawnActions actions;
        actions.use(printed.writeEnd(), 3).discard(0).discard(1).discard(2);
        bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, actions,
                    environmentStrings());
        printed.closeWrite();
        // The daemon prints its address once it listens; end of file means it failed.
        char c = 0;
        for (;;) {
            const ssize_t got = ::read(printed.readEnd(), &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1 || c == '\n') break;
            address += c;
        }
        if (address.empty()) throw std::runtime_error("dbus-daemon printed no address");
        environment["DBUS_SESSION_BUS_ADDRESS"] = address;
    }

    void startKeyring() {
        // The password goes into the pipe before the daemon starts: a daemon that dies early
        // cannot turn the write into a SIGPIPE for the test.
        Pipe password;
        const std::string_view text = "test password";
        if (::write(password.writeEnd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("cannot pass the keyring its password");
        }
        password.closeWrite();
        SpawnActions actions;
        actions.use(password.readEnd(), 0).discard(1).discard(2);
        keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, actions,
                        environmentStrings());
    }

    void waitForKeyring() const {
        SpawnActions actions;
        actions.discard(1).discard(2);
        auto waiter = spawn({"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"},
                            actions, environmentStrings());
        const int status = waiter.wait();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the keyring did not appear on the bus");
        }
    }
};

PrivateSecretService::PrivateSecretService() : impl_(std::make_unique<Impl>()) {
    impl_->prepareHome();
    impl_->startBus();
    impl_->startKeyring();
    impl_->waitForKeyring();
}

PrivateSecretService::~PrivateSecretService() = default;

const std::string& PrivateSecretService::address() const {
    return impl_->address;
}

std::filesystem::path PrivateSecretService::dataHome() const {
    return impl_->root.path() / "data";
}

} // namespace platform::testing

#if defined(__SANITIZE_THREAD__)
// GLib is not instrumented: its D-Bus worker thread takes each message from the calling thread
// through GLib's own futex-based locks, which ThreadSanitizer cannot see, so it reports GLib's
// frees and copies of those messages as races. Check memory accesses only from instrumented code;
// pthread synchronisation is still seen. Weak, so a test program that sets its own options keeps
// them.
extern "C" __attribute__((weak)) const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}
#endif
