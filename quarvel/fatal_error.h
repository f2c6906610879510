// The matrix multiplication reports nothing to its caller: the faults it
// can detect (a failed allocation) end the process with one line on
// standard error.
#ifndef QUARVEL_FATAL_ERROR_H_
#define QUARVEL_FATAL_ERROR_H_

namespace quarvel {

// The text written for any failed allocation.
constexpr const char kAllocationFailure[] = "allocation failure";

// Writes "quarvel error: <what>" and a newline to standard error, then
// aborts.
[[noreturn]] void QuarvelFatalError(const char* what);

}  // namespace quarvel

#endif  // QUARVEL_FATAL_ERROR_H_
