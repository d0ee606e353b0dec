#pragma once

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

// The system's monotonic clock.
class SystemClock final : public Clock {
public:
    TimeStamp now() const override;
};

}  // namespace reroder
