#include "platform/system/Keychain.hpp"

#include "platform/system/Files.hpp"
#include "platform/system/SystemLog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace platform::system {
namespace {

std::vector<std::byte> bytes(std::string_view text) {
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return {begin, begin + text.size()};
}

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::filesystem::path makeTemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "keychain-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A private session bus with an unlocked keyring in a temporary home, stopped by process id.
class PrivateSecretService {
public:
    PrivateSecretService() : root_(makeTemporaryFolder()) {
        for (const char* folder : {"home", "data", "config", "cache", "run"}) {
            std::filesystem::create_directories(root_ / folder);
        }
        ::chmod((root_ / "run").c_str(), 0700);
        environment_ = {{"HOME", (root_ / "home").string()},
                        {"XDG_DATA_HOME", (root_ / "data").string()},
                        {"XDG_CONFIG_HOME", (root_ / "config").string()},
                        {"XDG_CACHE_HOME", (root_ / "cache").string()},
                        {"XDG_RUNTIME_DIR", (root_ / "run").string()}};
        startBus();
        environment_["DBUS_SESSION_BUS_ADDRESS"] = address_;
        startKeyring();
        waitForKeyring();
    }

    ~PrivateSecretService() {
        stop(keyringPid_);
        stop(busPid_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    PrivateSecretService(const PrivateSecretService&) = delete;
    PrivateSecretService& operator=(const PrivateSecretService&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] std::filesystem::path dataHome() const { return root_ / "data"; }

private:
    static void stop(pid_t pid) {
        if (pid <= 0) return; // never signal a process group by accident
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    std::vector<std::string> environmentStrings() const {
        std::map<std::string, std::string> merged;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text(*entry);
            const auto equals = text.find('=');
            if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const auto& [name, value] : environment_) merged[name] = value;
        std::vector<std::string> strings;
        for (const auto& [name, value] : merged) strings.push_back(name + "=" + value);
        return strings;
    }

    pid_t spawn(const std::vector<std::string>& arguments, posix_spawn_file_actions_t* actions) const {
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        auto strings = environmentStrings();
        std::vector<char*> envp;
        for (auto& entry : strings) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) {
            throw std::runtime_error("cannot start " + arguments[0]);
        }
        return pid;
    }

    void startBus() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        try {
            busPid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=3"}, &actions);
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions);
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The daemon prints its address once it listens; end of file means it failed.
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
        ::close(fds[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
    }

    void startKeyring() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        try {
            keyringPid_ =
                spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, &actions);
        } catch (...) {
            posix_spawn_file_actions_destroy(&actions);
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        const std::string password = "test password";
        [[maybe_unused]] const auto written = ::write(fds[1], password.data(), password.size());
        ::close(fds[1]);
    }

    void waitForKeyring() {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const pid_t waiter =
            spawn({"gdbus", "wait", "--session", "--timeout", "60", "org.freedesktop.secrets"}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(waiter, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the keyring did not appear on the bus");
        }
    }

    std::filesystem::path root_;
    std::map<std::string, std::string> environment_;
    std::string address_;
    pid_t busPid_ = 0;
    pid_t keyringPid_ = 0;
};

constexpr std::string_view kService = "com.sorabeni.test";

class KeychainOnSecretService : public ::testing::Test {
protected:
    static void SetUpTestSuite() { secrets_ = std::make_unique<PrivateSecretService>(); }
    static void TearDownTestSuite() { secrets_.reset(); }

    void SetUp() override {
        ASSERT_NE(secrets_, nullptr);
        bus_.emplace("DBUS_SESSION_BUS_ADDRESS", secrets_->address());
        dataHome_.emplace("XDG_DATA_HOME", secrets_->dataHome().string());
    }
    void TearDown() override {
        for (const char* account : {"a", "b", "token"}) keychainRemove(kService, account);
    }

    static std::unique_ptr<PrivateSecretService> secrets_;
    std::optional<ScopedEnv> bus_;
    std::optional<ScopedEnv> dataHome_;
};

std::unique_ptr<PrivateSecretService> KeychainOnSecretService::secrets_;

TEST_F(KeychainOnSecretService, StoresFindsReplacesAndRemoves) {
    const struct {
        const char* name;
        std::vector<std::byte> first;
        std::vector<std::byte> second;
    } cases[] = {
        {"text", bytes("first"), bytes("second")},
        {"empty then text", {}, bytes("x")},
        {"text then empty", bytes("x"), {}},
        {"not UTF-8", bytes("\xff\xfe\x00\x01"), bytes("\xc3")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keychainFind(kService, "token"), std::nullopt);
        keychainStore(kService, "token", c.first);
        EXPECT_EQ(keychainFind(kService, "token"), c.first);
        keychainStore(kService, "token", c.second);
        EXPECT_EQ(keychainFind(kService, "token"), c.second);
        keychainRemove(kService, "token");
        EXPECT_EQ(keychainFind(kService, "token"), std::nullopt);
        keychainRemove(kService, "token");
    }
    EXPECT_FALSE(std::filesystem::exists(keychainFallbackFile()));
}

TEST_F(KeychainOnSecretService, KeepsItemsApartByServiceAndAccount) {
    keychainStore(kService, "a", bytes("one"));
    keychainStore(kService, "b", bytes("two"));
    keychainStore("com.sorabeni.other", "a", bytes("three"));

    keychainRemove(kService, "a");
    EXPECT_EQ(keychainFind(kService, "a"), std::nullopt);
    EXPECT_EQ(keychainFind(kService, "b"), bytes("two"));
    EXPECT_EQ(keychainFind("com.sorabeni.other", "a"), bytes("three"));
    keychainRemove("com.sorabeni.other", "a");
}

TEST_F(KeychainOnSecretService, SeesItemsWrittenByOtherTools) {
    // secret-tool reads the secret from standard input.
    const std::string command =
        "printf 'by hand' | secret-tool store --label=x service " + std::string(kService) + " account token";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(keychainFind(kService, "token"), bytes("by hand"));
}

class KeychainWithoutSecretService : public ::testing::Test {
protected:
    std::filesystem::path root_ = makeTemporaryFolder();
    ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()};
    ScopedEnv dataHome_{"XDG_DATA_HOME", (root_ / "data").string()};

    ~KeychainWithoutSecretService() override {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
};

TEST_F(KeychainWithoutSecretService, KeepsItemsInAPrivateFileAndSaysSo) {
    LogCapture log;
    EXPECT_EQ(keychainFind(kService, "token"), std::nullopt);
    keychainStore(kService, "token", bytes("secret"));
    keychainStore(kService, "other", bytes(""));
    keychainStore("com.sorabeni.other", "token", bytes("elsewhere"));
    EXPECT_EQ(keychainFind(kService, "token"), bytes("secret"));
    EXPECT_EQ(keychainFind(kService, "other"), bytes(""));
    keychainStore(kService, "token", bytes("replaced"));
    EXPECT_EQ(keychainFind(kService, "token"), bytes("replaced"));
    keychainRemove(kService, "token");
    keychainRemove(kService, "token");
    EXPECT_EQ(keychainFind(kService, "token"), std::nullopt);
    EXPECT_EQ(keychainFind("com.sorabeni.other", "token"), bytes("elsewhere"));

    const auto file = root_ / "data" / "sorabeni" / "keychain.json";
    EXPECT_EQ(keychainFallbackFile(), file);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left behind";

    const auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().category, "Keychain");
    EXPECT_EQ(records.front().level, LogLevel::warning);
    EXPECT_THAT(records.front().message, ::testing::HasSubstr(file.string()));
}

TEST_F(KeychainWithoutSecretService, AFailedWriteKeepsTheOldSecret) {
    keychainStore(kService, "token", bytes("old"));
    {
        // A file-size limit makes the write of the new content fail part-way.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_THROW(keychainStore(kService, "token", std::vector<std::byte>(4096, std::byte{'x'})),
                     KeychainError);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_EQ(keychainFind(kService, "token"), bytes("old"));
    const auto folder = keychainFallbackFile().parent_path();
    EXPECT_EQ(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
}

TEST_F(KeychainWithoutSecretService, ADamagedFileIsAnErrorNotAnEmptyStore) {
    std::filesystem::create_directories(keychainFallbackFile().parent_path());
    writeFileAtomically(keychainFallbackFile(), std::string_view("{not json"));
    EXPECT_THROW((void)keychainFind(kService, "token"), KeychainError);
    EXPECT_THROW(keychainStore(kService, "token", bytes("x")), KeychainError);
    EXPECT_EQ(readFile(keychainFallbackFile()), "{not json");
}

} // namespace
} // namespace platform::system
