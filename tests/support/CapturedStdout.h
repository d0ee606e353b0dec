#pragma once

// Standard output of the code under test, as gtest captures it. The lines are written by a thread
// of their own, so each end of the capture waits until they are out.

#include <gtest/gtest.h>

#include <string>

#include "platform/StandardOutput.h"

namespace reroder::test {

inline void captureStdout() {
    flushStandardOutput();
    testing::internal::CaptureStdout();
}

inline std::string capturedStdout() {
    flushStandardOutput();
    return testing::internal::GetCapturedStdout();
}

}  // namespace reroder::test
