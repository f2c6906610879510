// What an echo canceller will hold and how much work its calls take, from
// its configuration and sample rate alone, before anything is built: the
// aligner's transforms grow with its longest signals, the eraser's arrays
// with its support, and the LPC eraser's correlations with max_lag times the
// bins.
#ifndef OSVI_ECHO_CANCELLER_ECHO_CANCELLER_BUDGET_H_
#define OSVI_ECHO_CANCELLER_ECHO_CANCELLER_BUDGET_H_

#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/echo_canceller/structs.h"

namespace osvi {

// Bytes of the data and the state together (an upper estimate of what
// PopulateEchoCancellerData and AllocEchoCancellerState take from the
// arena); work per input sample and per aligner evaluation or eraser frame.
ResourceBudget EchoCancellerBudget(const EchoCancellerParams* params,
                                   const EchoCancellerConfig* config);

// 1 when the echo canceller fits the stream caps; otherwise 0 with a line on
// standard error.
int EchoCancellerWithinCaps(const EchoCancellerParams* params, const EchoCancellerConfig* config);

}  // namespace osvi

#endif  // OSVI_ECHO_CANCELLER_ECHO_CANCELLER_BUDGET_H_
