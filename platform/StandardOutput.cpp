#include "platform/StandardOutput.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace reroder {

void writeLine(std::string_view text) {
    static std::mutex mutex;
    std::string line(text);
    line += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace reroder
