#pragma once

// Test support: a port on 127.0.0.1 where nothing listens.

namespace platform::testing {

// A TCP port on 127.0.0.1 where nothing listens for as long as the process runs: a socket holds
// it bound without listening, so connections to it are refused and nothing else can bind it.
// Throws std::system_error when no socket can be had.
[[nodiscard]] int unusedLoopbackPort();

} // namespace platform::testing
