#pragma once

// 128-bit universally unique identifiers. Random ones are version 4 (RFC 4122) drawn from the
// secure random source. The text form is upper-case, 8-4-4-4-12:
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
//
//   const auto id = platform::system::Uuid::random();
//   const auto same = platform::system::Uuid::parse(id.uuidString());   // == id

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::system {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zero). Use random() for a fresh identifier.
    constexpr Uuid() noexcept = default;
    explicit constexpr Uuid(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // A new version 4 UUID. Throws SecureRandomError when the random source fails.
    [[nodiscard]] static Uuid random();

    // Accepts the 36-character 8-4-4-4-12 form in either case; nullopt for anything else
    // (braces, missing hyphens, surrounding spaces...).
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);

    // Upper-case 8-4-4-4-12 text.
    [[nodiscard]] std::string uuidString() const;

    [[nodiscard]] const Bytes& bytes() const noexcept { return bytes_; }

    // Orders by the bytes, most significant first.
    friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;

private:
    Bytes bytes_{};
};

} // namespace platform::system

template <>
struct std::hash<platform::system::Uuid> {
    std::size_t operator()(const platform::system::Uuid& uuid) const noexcept;
};
