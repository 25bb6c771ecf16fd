/*
 * Rethrows the stored error, the standard way to learn its type.
 */
#include "platform/system/ExceptionText.hpp"

namespace platform::system {

std::string exceptionText(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace platform::system
