/*
 * Checks writeFileBytes and readFileBytes against each other on real files inside a
 * TemporaryFolder. Both tests run a table of cases under SCOPED_TRACE, so a failure names its row.
 * The first test round-trips contents and then rewrites one file; the second expects a
 * std::system_error that carries both the cause and the quoted path.
 */
#include "platform/testing/FileContent.hpp"

#include "platform/testing/TemporaryFolder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

TEST(FileContent, WritesAndReadsEveryByte) {
    const TemporaryFolder folder("support-test");
    const struct {
        const char* name;
        fs::path path;
        // A std::string rather than a C string, because the binary row holds a zero byte: its
        // explicit length of 5 keeps all of \0, \x01, \xFF, \r and \n, where a plain literal would
        // end at the first byte.
        std::string content;
    } cases[] = {
        {"empty", folder.path() / "empty", ""},
        {"text in new folders", folder.path() / "a" / "b" / "text", "hello\n"},
        {"binary", folder.path() / "binary", std::string("\0\x01\xFF\r\n", 5)},
        {"larger than one read", folder.path() / "large", std::string(200'000, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(c.path, c.content);
        EXPECT_EQ(readFileBytes(c.path), c.content);
    }
    // Index 1 is the "text in new folders" row, so keep its place in the table. It holds the 6
    // bytes "hello\n"; writing the 5 of "short" without truncating would read back as "short\n".
    writeFileBytes(cases[1].path, "short");
    EXPECT_EQ(readFileBytes(cases[1].path), "short") << "a rewrite replaces, never keeps a tail";
}

TEST(FileContent, FailuresNameThePathAndCause) {
    const TemporaryFolder folder("support-test");
    writeFileBytes(folder.path() / "file", "x");
    const struct {
        const char* name;
        // The lambdas capture the folder by reference, which holds because they run before the
        // test returns.
        std::function<void()> operation;
        fs::path path;
        std::errc code;
    } cases[] = {
        {"read missing", [&] { (void)readFileBytes(folder.path() / "missing"); }, folder.path() / "missing",
         std::errc::no_such_file_or_directory},
        {"read a folder", [&] { (void)readFileBytes(folder.path()); }, folder.path(),
         std::errc::is_a_directory},
        {"write over a folder", [&] { writeFileBytes(folder.path(), "x"); }, folder.path(),
         std::errc::is_a_directory},
        {"write below a file", [&] { writeFileBytes(folder.path() / "file" / "child", "x"); },
         folder.path() / "file" / "child", std::errc::not_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.operation();
            // Reached only when the operation returned normally; without it a call that fails to
            // throw would pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::system_error& error) {
            // Comparing with std::errc goes through the portable error condition, so the code's
            // own category need not be the generic one.
            EXPECT_EQ(error.code(), c.code);
            // The closing quote matters: the folder's path is also the start of its children's
            // paths, so an unquoted search would accept a message about the wrong entry.
            EXPECT_NE(std::string(error.what()).find("\"" + c.path.string() + "\""), std::string::npos)
                << error.what();
        }
    }
}

} // namespace
} // namespace platform::testing
