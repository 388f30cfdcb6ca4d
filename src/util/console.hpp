// Console lines: what Velmo prints on its standard error for whoever runs it (a terminal, the
// launcher's log, the tests that read it).
#pragma once

#include <string_view>

namespace velmo::util {

// Writes `text` and "\n" to standard error in one write, so that lines of several threads never
// interleave. It allocates: not for the real-time audio thread.
void console_line(std::string_view text);

}  // namespace velmo::util
