/*
 * Reads the monotonic clock as fractional seconds: 1500 milliseconds become 1.5.
 */
#include "platform/Clock.h"

#include <chrono>

namespace reroder {

TimeStamp SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace reroder
