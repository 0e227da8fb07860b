#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace kl {

// A source of uniformly distributed random numbers. Behind a port so that tests can make
// identifiers repeatable.
class Random {
public:
    virtual ~Random() = default;
    virtual std::uint64_t next() = 0;

    // A uniformly drawn integer in [0, bound); bound must be positive.
    std::uint64_t below(std::uint64_t bound);
};

// A version 4 UUID in its canonical text form (lower-case hexadecimal, 8-4-4-4-12).
std::string uuidV4(Random& random);

// The operating system's random source, seeded afresh per process.
std::unique_ptr<Random> makeSystemRandom();

// A deterministic generator for tests (SplitMix64).
class SeededRandom final : public Random {
public:
    explicit SeededRandom(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() override;

private:
    std::uint64_t m_state;
};

}  // namespace kl
