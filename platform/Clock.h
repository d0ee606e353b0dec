#pragma once

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>

namespace reroder {

// Seconds with fractions on a clock that never steps: setting the wall clock, a time sync or a
// resume from suspend do not move it back or forth. Only the difference of two readings means
// anything; a reading is not a date.
using TimeStamp = double;

class Clock {
public:
    virtual ~Clock() = default;
    // Any thread.
    virtual TimeStamp now() const = 0;
};

// A time stamp or none, read and written whole from any thread without a lock.
class AtomicTimeStamp {
public:
    AtomicTimeStamp& operator=(std::optional<TimeStamp> value) {
        value_.store(value ? *value : kNone, std::memory_order_relaxed);
        return *this;
    }
    std::optional<TimeStamp> load() const {
        const TimeStamp value = value_.load(std::memory_order_relaxed);
        if (std::isnan(value)) return std::nullopt;
        return value;
    }

private:
    static constexpr TimeStamp kNone = std::numeric_limits<TimeStamp>::quiet_NaN();
    std::atomic<TimeStamp> value_{kNone};
};

// The system's monotonic clock.
class SystemClock final : public Clock {
public:
    TimeStamp now() const override;
};

}  // namespace reroder
