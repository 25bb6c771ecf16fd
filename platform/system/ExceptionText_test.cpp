/*
 * Runs exceptionText over a table of stored errors and compares each result with the expected
 * text.
 */
#include "platform/system/ExceptionText.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace platform::system {
namespace {

TEST(ExceptionText, NamesStandardErrorsAndAnythingElse) {
    // The int has no what(), so it reaches the catch-all; the null pointer must return before any
    // rethrow.
    const struct {
        const char* name;
        std::exception_ptr error;
        const char* text;
    } cases[] = {
        {"standard", std::make_exception_ptr(std::runtime_error("disk full")), "disk full"},
        {"other", std::make_exception_ptr(42), "unknown error"},
        {"none", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exceptionText(c.error), c.text);
    }
}

} // namespace
} // namespace platform::system
