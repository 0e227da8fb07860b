#pragma once

#include <cstdint>

namespace kl {

// Wall-clock time in milliseconds since the Unix epoch. Behind a port so that tests can
// pin timestamps and identifiers.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t nowMs() const = 0;
};

// The system's real-time clock.
class SystemClock final : public Clock {
public:
    std::int64_t nowMs() const override;
};

}  // namespace kl
