/*
 * Prints the message and flushes standard error before abort, which need not flush streams itself.
 */
#include "quarvel/fatal_error.h"

#include <cstdio>
#include <cstdlib>

namespace quarvel {

void QuarvelFatalError(const char* what) {
  std::fprintf(stderr, "quarvel error: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarvel
