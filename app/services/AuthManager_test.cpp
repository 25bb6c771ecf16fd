/*
 * Runs AuthManager against a scripted backend, isolated stores and replaced desktop hooks, and
 * checks the account, the token, the log and the requests that result. A typical sign-in test
 * scripts /auth/poll, calls signIn() and then uses waitUntil, because the poll works on a pool
 * thread and its outcome reaches the manager only through the main thread. Building another
 * manager over the same stores plays the next start of the application. Tests of stopping first
 * wait until a request has reached the backend, so that there is a poll to stop.
 */
#include "app/services/AuthManager.hpp"

#include "app/services/KeychainHelper.hpp"
#include "app/services/testing/FakeBackend.hpp"
#include "app/services/testing/ServicesTesting.hpp"
#include "platform/system/Files.hpp"
#include "platform/system/Keychain.hpp"
#include "platform/system/SecureRandom.hpp"
#include "platform/system/SystemLog.hpp"

#include <QCoreApplication>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sorabeni {
namespace {

using testing::FakeBackend;
using testing::ScriptedReply;
using testing::waitUntil;

// Names the token in both places: the keychain entry and the legacy copy in the user defaults.
constexpr const char* kToken = "auth_sessionToken";

// Holds what the managers of one test share. The hooks point back into the fixture, so a manager
// must not outlive it; the tests keep theirs as locals.
class AuthManagerTest : public ::testing::Test {
protected:
    testing::IsolatedStores stores;
    FakeBackend backend;
    // The addresses signIn() handed to the browser hook, in order. An empty list proves that no
    // browser was opened.
    std::vector<std::string> opened;

    AuthManagerHooks hooks() {
        return {.openURL = [this](const std::string& url) { opened.push_back(url); },
                // The two seconds between polls pass at once; a stop still ends the wait.
                .sleep = [](std::chrono::nanoseconds, std::stop_token) {},
                .secureRandomBytes =
                    [](std::size_t count) { return platform::system::secureRandomBytes(count); }};
    }
    // Each call reads the stores anew in the constructor, so calling it again after a change shows
    // what a restart would restore.
    std::unique_ptr<AuthManager> make() {
        return std::make_unique<AuthManager>(stores.defaults(), backend.config(), hooks());
    }
    // Cuts the challenge out of the provider's address: 7 is the length of "&state=", and the
    // value runs up to the next '&', so "&state=abc&access_type=offline" gives "abc". The
    // parameter has to be present.
    static std::string challengeOf(const std::string& url) {
        const auto start = url.find("&state=") + 7;
        return url.substr(start, url.find('&', start) - start);
    }
    // Rejects '+', '/' and the padding '=', which would need escaping in a query. Empty text
    // passes, so the length is checked separately.
    static bool isUrlSafeBase64(const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '_';
        });
    }
};

// An account is restored only with both a stored user id and a token that is not empty. A legacy
// token fills an empty keychain but does not replace a token already there, and an empty legacy
// token is dropped rather than moved.
TEST_F(AuthManagerTest, RestoresOnlyACompleteAccountAndMovesALegacyToken) {
    const struct {
        const char* name;
        std::optional<std::string> userId;
        std::optional<std::string> keychainToken;
        std::optional<std::string> legacyToken;
        bool signedIn;
        std::optional<std::string> tokenAfter;
    } cases[] = {
        {"user id, no token", "u1", std::nullopt, std::nullopt, false, std::nullopt},
        {"token, no user id", std::nullopt, "t", std::nullopt, false, "t"},
        {"empty token", "u1", "", std::nullopt, false, ""},
        {"both", "u1", "t", std::nullopt, true, "t"},
        {"legacy token only", "u1", std::nullopt, "legacy", true, "legacy"},
        {"legacy and keychain", "u1", "t", "legacy", true, "t"},
        {"empty legacy token", "u1", std::nullopt, "", false, std::nullopt},
    };
    // The cases share one pair of stores, so each begins by clearing the profile keys and both
    // copies of the token; otherwise a token from the case before could sign this one in.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = stores.defaults();
        for (const char* key : {"auth_userId", "auth_email", "auth_name", "auth_pictureURL", kToken}) {
            defaults.remove(key);
        }
        keychainDelete(kToken);
        // "auth_name" stays unset on purpose: the restored user is expected to have an empty name,
        // not to be refused.
        if (c.userId) {
            defaults.set("auth_userId", *c.userId);
            defaults.set("auth_email", "a@b.test");
            defaults.set("auth_pictureURL", "https://pictures.test/u1.png");
        }
        if (c.keychainToken) keychainSaveString(*c.keychainToken, kToken);
        if (c.legacyToken) defaults.set(kToken, *c.legacyToken);

        const auto auth = make();
        EXPECT_EQ(auth->currentUser().has_value(), c.signedIn);
        if (c.signedIn) {
            EXPECT_EQ(*auth->currentUser(),
                      (SorabeniUser{"u1", "a@b.test", "", "https://pictures.test/u1.png"}));
        }
        EXPECT_EQ(auth->sessionToken(), c.tokenAfter);
        EXPECT_FALSE(defaults.object(kToken).has_value()) << "the legacy key is always removed";
        // An incomplete account is not shown, but its stored user id is not erased either.
        EXPECT_EQ(defaults.value<std::string>("auth_userId"), c.userId) << "left in place";
    }
}

// The move must not delete the legacy copy before the keychain has accepted the token. With the
// keychain file damaged nobody is signed in, yet the token survives; once the store works, the
// next start moves it and restores the account.
TEST_F(AuthManagerTest, ALegacyTokenThatCannotBeMovedStaysForTheNextStart) {
    auto defaults = stores.defaults();
    defaults.set("auth_userId", "u1");
    defaults.set(kToken, "legacy");
    // An unrelated entry makes the fallback file exist, since resize_file throws on a missing
    // path.
    keychainSaveString("other", "unrelated");
    const auto file = platform::system::keychainFallbackFile();
    std::filesystem::resize_file(file, 3); // damaged: neither read nor written

    {
        // Lives only inside this block, so the manager built after the repair is a start of its
        // own.
        const auto auth = make();
        EXPECT_FALSE(auth->currentUser().has_value());
        EXPECT_EQ(defaults.value<std::string>(kToken), "legacy") << "the only copy of the token";
    }

    std::filesystem::remove(file); // the store works again
    const auto auth = make();
    EXPECT_TRUE(auth->currentUser().has_value());
    EXPECT_EQ(auth->sessionToken(), "legacy");
    EXPECT_FALSE(defaults.object(kToken).has_value());
}

TEST_F(AuthManagerTest, SaysAtStartWhenTheTokenIsKeptInThePrivateFile) {
    // Capturing has to begin before the first manager is built, because the warning is expected
    // from its construction.
    platform::system::LogCapture log;
    const auto first = make(); // nobody signed in: the token is not read yet
    const auto again = make();
    std::vector<std::string> keychainWarnings;
    for (const auto& record : log.records())
        if (record.category == "Keychain") keychainWarnings.push_back(record.message);
    // Exactly one entry for two managers: the warning has to appear even though no token was read,
    // and the second start in the same process must not repeat it.
    EXPECT_EQ(keychainWarnings,
              std::vector<std::string>{"No Secret Service answers; secrets are kept in " +
                                       (stores.root() / "data/sorabeni/keychain.json").string()});
}

// Five answers that must not end the poll come first: a wrong status, text that is not JSON, a
// missing user id, a user id that is a number, and a usable body under status 201. The sixth
// request gets the good answer, hence the six requests counted below.
TEST_F(AuthManagerTest, SignInOpensTheProviderAndStoresTheAccountOfTheFirstGoodAnswer) {
    backend.queue("/auth/poll", {{.status = 404, .body = ""},
                                 {.status = 200, .body = "not json"},
                                 {.status = 200, .body = "{}"},
                                 {.status = 200, .body = R"({"user_id":5})"},
                                 {.status = 201, .body = R"({"user_id":"u"})"}});
    backend.reply("/auth/poll", {.body = R"({"user_id":"u7","email":"e@x.test","name":"名前",
                                            "picture":"https://p.test/a.png","session_token":"tok7"})"});
    const auto auth = make();
    auth->signIn();
    // Certain at this point however fast the poll is, because its changes are handed to the main
    // thread, which is still busy with this test.
    EXPECT_TRUE(auth->isLoggingIn());
    ASSERT_EQ(opened.size(), 1u);
    const std::string challenge = challengeOf(opened[0]);
    // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one more for
    // the last 4 bits.
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(isUrlSafeBase64(challenge));
    EXPECT_EQ(opened[0],
              "https://provider.test/authorize?client_id=test-client&redirect_uri=" + backend.baseURL() +
                  "/auth/callback&response_type=code&scope=openid%20email%20profile&state=" + challenge +
                  "&access_type=offline&prompt=select_account");

    ASSERT_TRUE(waitUntil([&] { return !auth->isLoggingIn(); }));
    EXPECT_EQ(auth->currentUser(), (SorabeniUser{"u7", "e@x.test", "名前", "https://p.test/a.png"}));
    EXPECT_EQ(auth->sessionToken(), "tok7");
    const auto requests = backend.requests("/auth/poll");
    ASSERT_EQ(requests.size(), 6u);
    // Every attempt repeats the challenge the browser was given, which is what ties the answer to
    // this sign-in. No bearer token is sent.
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.query.find("challenge")->second, challenge);
        EXPECT_FALSE(request.hasHeader("Authorization"));
    }
    auto defaults = stores.defaults();
    EXPECT_EQ(defaults.value<std::string>("auth_userId"), "u7");
    EXPECT_EQ(defaults.value<std::string>("auth_name"), "名前");
    EXPECT_EQ(defaults.value<std::string>("auth_pictureURL"), "https://p.test/a.png");
    EXPECT_TRUE(make()->currentUser().has_value()) << "restored at the next start";
}

// Fields of the wrong type or form count as absent: the numeric email becomes empty text and the
// unusable picture becomes nullopt. The stale picture address of the former profile has to go,
// while the old token stays because the answer brings none.
TEST_F(AuthManagerTest, AnAnswerWithOnlyTheUserIdSignsInWithoutTouchingTheToken) {
    stores.defaults().set("auth_pictureURL", "https://old.test/p.png");
    keychainSaveString("old", kToken);
    backend.reply("/auth/poll", {.body = R"({"user_id":"u","picture":"not a url","email":3})"});
    const auto auth = make();
    auth->signIn();
    ASSERT_TRUE(waitUntil([&] { return !auth->isLoggingIn(); }));
    EXPECT_EQ(auth->currentUser(), (SorabeniUser{"u", "", "", std::nullopt}));
    EXPECT_EQ(auth->sessionToken(), "old");
    EXPECT_FALSE(stores.defaults().object("auth_pictureURL").has_value());
}

// A user without a saved token must not appear, neither now nor after a restart. Whatever was
// there before the attempt, nobody or "u1" with token "t1", has to be there afterwards, in memory
// and in the stores.
TEST_F(AuthManagerTest, ASignInWhoseTokenCannotBeSavedShowsNoNewUserAndSaysWhy) {
    const struct {
        const char* name;
        std::optional<std::string> previousToken; // with the stored user "u1"
        std::optional<SorabeniUser> userAfter;
    } cases[] = {
        {"signed out before", std::nullopt, std::nullopt},
        {"another account signed in before", "t1", SorabeniUser{"u1", "", "", std::nullopt}},
    };
    backend.reply("/auth/poll", {.body = R"({"user_id":"u7","email":"e@x.test","session_token":"tok7"})"});
    const auto file = platform::system::keychainFallbackFile();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto defaults = stores.defaults();
        for (const char* key : {"auth_userId", "auth_email", "auth_name", "auth_pictureURL"})
            defaults.remove(key);
        keychainDelete(kToken);
        keychainSaveString("other", "unrelated"); // the file exists to be damaged
        if (c.previousToken) {
            defaults.set("auth_userId", "u1");
            keychainSaveString(*c.previousToken, kToken);
        }
        const auto auth = make();
        ASSERT_EQ(auth->currentUser(), c.userAfter);

        // Kept so that the damage can be undone: the checks below read the old token back, and the
        // next case needs a working store.
        const std::string intact = platform::system::readFile(file);
        std::filesystem::resize_file(file, 3); // damaged: neither read nor written
        // Starts after the manager was built, so that the list holds nothing but what the sign-in
        // logged.
        platform::system::LogCapture log;
        auth->signIn();
        ASSERT_TRUE(waitUntil([&] { return !auth->isLoggingIn(); }));
        EXPECT_EQ(auth->currentUser(), c.userAfter) << "the new account has no token to send";
        EXPECT_EQ(log.messages(), std::vector<std::string>{"[AuthManager] Sign-in not completed: the session "
                                                           "token could not be saved in the keychain"});

        platform::system::writeFileAtomically(file, intact); // the store works again
        EXPECT_EQ(auth->sessionToken(), c.previousToken);
        EXPECT_EQ(defaults.value<std::string>("auth_userId"),
                  c.previousToken ? std::optional<std::string>("u1") : std::nullopt);
        EXPECT_EQ(make()->currentUser(), c.userAfter) << "the next start";
    }
}

// A 401 does not end the poll early; it runs through all kMaxPollAttempts. At kPollInterval that
// would take two minutes, so the test relies on the sleep hook returning at once.
TEST_F(AuthManagerTest, ARefusingBackendIsPolledSixtyTimes) {
    backend.reply("/auth/poll", {.status = 401, .body = "no"});
    const auto auth = make();
    auth->signIn();
    ASSERT_TRUE(waitUntil([&] { return !auth->isLoggingIn(); }, std::chrono::seconds(60)));
    EXPECT_EQ(backend.requests("/auth/poll").size(), 60u);
    EXPECT_FALSE(auth->currentUser().has_value());
}

// Starts with a restored account, so that sign-out has a user, a token and a stored id to clear
// while the stalled request is open. The count of one request shows that the stopped poll makes no
// further attempt.
TEST_F(AuthManagerTest, SignOutStopsAPollInFlight) {
    backend.reply("/auth/poll", {.stall = true});
    keychainSaveString("t", kToken);
    stores.defaults().set("auth_userId", "u");
    const auto auth = make();
    ASSERT_TRUE(auth->currentUser().has_value());
    auth->signIn();
    ASSERT_TRUE(backend.waitForRequests("/auth/poll", 1));
    auth->signOut();
    EXPECT_FALSE(auth->currentUser().has_value());
    EXPECT_EQ(auth->sessionToken(), std::nullopt);
    EXPECT_FALSE(stores.defaults().object("auth_userId").has_value());
    ASSERT_TRUE(waitUntil([&] { return !auth->isLoggingIn(); }));
    EXPECT_EQ(backend.requests("/auth/poll").size(), 1u);

    auth->signOut(); // signed out already: nothing to clear, no error
    EXPECT_FALSE(auth->isLoggingIn());
}

TEST_F(AuthManagerTest, QuittingStopsAPollInFlight) {
    backend.reply("/auth/poll", {.stall = true});
    const auto auth = make();
    auth->signIn();
    ASSERT_TRUE(backend.waitForRequests("/auth/poll", 1));
    // Queued before exec(), which blocks: the quit is handled as soon as the loop runs.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    // As the program does after its event loop: it waits for the background jobs, the poll among
    // them, before it ends.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60'000));
    EXPECT_EQ(backend.requests("/auth/poll").size(), 1u);
    // The poll's last change was handed to the main thread, whose loop has already returned, so
    // events must be processed once more before the flag falls.
    ASSERT_TRUE(waitUntil([&] { return !auth->isLoggingIn(); }));
    EXPECT_FALSE(auth->currentUser().has_value());
}

TEST_F(AuthManagerTest, ASecondSignInReplacesTheFirstPoll) {
    backend.reply("/auth/poll", {.status = 404, .body = ""});
    // The wait before each poll request lasts until the test lets one more request go (or the
    // poll is stopped): a poll cannot run through all its attempts before the test answers.
    // Shared with the polls, which may end after the test.
    struct Passes {
        std::mutex mutex;
        std::condition_variable_any changed;
        // One pass is ready from the start, so the first poll can send its first request without
        // help from the test.
        int left = 1; // guarded by mutex
    };
    const auto passes = std::make_shared<Passes>();
    const auto letOneGo = [passes] {
        {
            const std::scoped_lock lock(passes->mutex);
            ++passes->left;
        }
        passes->changed.notify_all();
    };
    auto stepped = hooks();
    stepped.sleep = [passes](std::chrono::nanoseconds, std::stop_token stop) {
        std::unique_lock lock(passes->mutex);
        // A stopped poll takes no pass: the next poll's request needs it.
        if (passes->changed.wait(lock, stop, [&] { return passes->left > 0; }) && !stop.stop_requested())
            --passes->left;
    };
    const auto auth = std::make_unique<AuthManager>(stores.defaults(), backend.config(), stepped);
    auth->signIn();
    // The first poll has now spent the only pass. Signing in again earlier could let the second
    // poll take it.
    ASSERT_TRUE(backend.waitForRequests("/auth/poll", 1));
    auth->signIn();
    ASSERT_EQ(opened.size(), 2u);
    const auto second = challengeOf(opened[1]);
    EXPECT_NE(challengeOf(opened[0]), second);
    // Once the second poll has been heard from, the first one has ended: it must not have ended
    // the sign-in that is still running.
    letOneGo();
    ASSERT_TRUE(waitUntil([&] {
        const auto requests = backend.requests("/auth/poll");
        return requests.back().query.find("challenge")->second == second;
    }));
    EXPECT_TRUE(auth->isLoggingIn());
    // Changed while the second poll has no pass left, so the request freed next is sure to get
    // this answer.
    backend.reply("/auth/poll", {.body = R"({"user_id":"u2","session_token":"t2"})"});
    letOneGo();
    ASSERT_TRUE(waitUntil([&] { return !auth->isLoggingIn(); }));
    ASSERT_TRUE(auth->currentUser().has_value());
    EXPECT_EQ(auth->currentUser()->id, "u2");
    // The first poll stops: after the second one's first request, at most the request it had in
    // flight arrives (on a busy machine it can land after the second poll's).
    const auto requests = backend.requests("/auth/poll");
    const auto firstOfSecond = std::find_if(requests.begin(), requests.end(), [&](const auto& request) {
        return request.query.find("challenge")->second == second;
    });
    // Counts requests with the first challenge from the second poll's first request onwards.
    EXPECT_LE(
        std::count_if(firstOfSecond, requests.end(),
                      [&](const auto& request) { return request.query.find("challenge")->second != second; }),
        1);
}

// The flag rises and falls within signIn() itself, so no waiting is needed, and the exception must
// not reach the caller.
TEST_F(AuthManagerTest, AFailingRandomSourceEndsSignInAtOnce) {
    auto broken = hooks();
    broken.secureRandomBytes = [](std::size_t) -> std::vector<std::byte> {
        throw platform::system::SecureRandomError(std::make_error_code(std::errc::function_not_supported));
    };
    AuthManager auth(stores.defaults(), backend.config(), broken);
    std::vector<bool> states;
    QObject::connect(&auth, &AuthManager::isLoggingInChanged, [&] { states.push_back(auth.isLoggingIn()); });
    auth.signIn();
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(backend.requests("/auth/poll").empty());
}

TEST(MakeChallenge, IsUrlSafeBase64OfThirtyTwoBytes) {
    const auto fixed = [](std::size_t count) { return std::vector<std::byte>(count, std::byte{0xFB}); };
    // Three bytes 0xFB split into the 6-bit values 62, 63, 47 and 59, which are "-_v7". Ten such
    // groups use 30 bytes; the last two bytes give 62, 63 and 44, "-_s", with no padding.
    EXPECT_EQ(makeChallenge(fixed), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s");
}

} // namespace
} // namespace sorabeni
