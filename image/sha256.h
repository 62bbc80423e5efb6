#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vantrel {

// SHA-256 (FIPS 180-4), so that a flash report names the file it wrote and a
// simulated device what it received, in a form scripts compare with
// sha256sum.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void update(std::span<const std::uint8_t> bytes);
    Digest finish();

    static Digest of(std::span<const std::uint8_t> bytes);
    // Lower-case hex, as sha256sum prints it.
    static std::string hex(const Digest& digest);

private:
    void block(const std::uint8_t* p);

    std::array<std::uint32_t, 8> h_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace vantrel
