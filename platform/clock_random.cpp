/*
 * Reads the wall clock and turns raw 64-bit draws into bounded numbers and UUID text. Both helpers
 * work through next(), so a seeded generator gives repeatable results and the system one does not.
 * Each call advances the generator, so the order of calls shapes a seeded sequence.
 */
#include <chrono>
#include <cstdio>
#include <random>

#include "platform/clock.h"
#include "platform/random.h"

namespace kl {

std::int64_t SystemClock::nowMs() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The bound must not be zero, as it is used as a divisor. For 10 the limit ends in 610, so the top
// six values, ending in 610 to 615, are drawn again.
std::uint64_t Random::below(std::uint64_t bound) {
    // Rejection sampling keeps the draw uniform for bounds that do not divide 2^64.
    std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
    std::uint64_t value = 0;
    do {
        value = next();
    } while (value >= limit);
    return value % bound;
}

std::string uuidV4(Random& random) {
    std::uint64_t high = random.next();
    std::uint64_t low = random.next();
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;    // RFC 4122 variant
    // 32 hexadecimal digits, four hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx",
                  static_cast<unsigned>(high >> 32), static_cast<unsigned>((high >> 16) & 0xFFFF),
                  static_cast<unsigned>(high & 0xFFFF), static_cast<unsigned>(low >> 48),
                  static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

std::uint64_t SeededRandom::next() {
    // Unsigned overflow wraps, so the state steps on modulo 2^64.
    std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

namespace {

class SystemRandom final : public Random {
public:
    SystemRandom() : m_engine(seed()) {}
    std::uint64_t next() override { return m_engine(); }

private:
    static std::seed_seq::result_type seedPart(std::random_device& device) { return device(); }
    static std::mt19937_64 seed() {
        std::random_device device;
        std::seed_seq sequence{seedPart(device), seedPart(device), seedPart(device),
                               seedPart(device), seedPart(device), seedPart(device)};
        return std::mt19937_64(sequence);
    }
    std::mt19937_64 m_engine;
};

}  // namespace

std::unique_ptr<Random> makeSystemRandom() { return std::make_unique<SystemRandom>(); }

}  // namespace kl
