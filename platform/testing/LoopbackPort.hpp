#pragma once

// Test support: a port on 127.0.0.1 where nothing listens.

namespace platform::testing {

// A TCP port on 127.0.0.1 that the system just handed out and released: connections to it are
// refused until something else binds it, which is unlikely while a test runs. Throws
// std::system_error when no socket can be had.
[[nodiscard]] int unusedLoopbackPort();

} // namespace platform::testing
