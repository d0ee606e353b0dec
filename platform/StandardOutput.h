#pragma once

#include <string_view>

namespace reroder {

// Any thread. Writes the text and a line feed to standard output as one piece and flushes, so
// lines from different threads never mix and a pipe reader sees each line at once.
void writeLine(std::string_view text);

}  // namespace reroder
