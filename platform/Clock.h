#pragma once

namespace reroder {

// Wall-clock time in seconds since the epoch, with fractions.
using TimeStamp = double;

class Clock {
public:
    virtual ~Clock() = default;
    // Any thread.
    virtual TimeStamp now() const = 0;
};

class SystemClock final : public Clock {
public:
    TimeStamp now() const override;
};

}  // namespace reroder
