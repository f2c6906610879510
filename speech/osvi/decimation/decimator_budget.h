// What a decimator's state will hold, from its data and the samples per pass
// it is built for, before anything is allocated: the cascade's staging
// buffer and the 44100 -> 16000 pre-filter buffer grow with the pass.
#ifndef OSVI_DECIMATION_DECIMATOR_BUDGET_H_
#define OSVI_DECIMATION_DECIMATOR_BUDGET_H_

#include <cstdint>

#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/decimation/structs_alloc.h"

namespace osvi {

// Bytes of the state's records and buffers (an upper estimate of what
// AllocDecimatorState takes from the arena). The filters' work per sample
// is fixed by the mode (a handful of taps per stage, each halving stage
// seeing half the samples of the one before) and no pass does more.
ResourceBudget DecimatorBudget(const DecimatorData* data, int32_t ideal_buffer_size);

// 1 when the state fits the stream caps; otherwise 0 with a line on
// standard error.
int DecimatorWithinCaps(const DecimatorData* data, int32_t ideal_buffer_size);

}  // namespace osvi

#endif  // OSVI_DECIMATION_DECIMATOR_BUDGET_H_
