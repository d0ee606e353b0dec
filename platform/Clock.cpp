#include "platform/Clock.h"

#include <chrono>

namespace reroder {

TimeStamp SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace reroder
