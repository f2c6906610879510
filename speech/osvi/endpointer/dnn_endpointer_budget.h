// What one endpointer on loaded data will hold and the work of its calls:
// the front end's state, the network's state and input, the machine's
// decision ring; per step the frames of a stacker step, one window copied,
// one network run and the machine's window sums.
#ifndef OSVI_ENDPOINTER_DNN_ENDPOINTER_BUDGET_H_
#define OSVI_ENDPOINTER_DNN_ENDPOINTER_BUDGET_H_

#include "speech/osvi/data/resource_caps.h"
#include "speech/osvi/endpointer/dnn_endpointer.h"

namespace osvi {

// Bytes: an upper estimate of what NewEndpointerState takes, its holder
// included.
ResourceBudget DnnEndpointerStateBudget(const DnnEndpointerData* data);

// 1 when an endpointer on `data` fits the caps; otherwise 0 with a line on
// standard error.
int DnnEndpointerWithinCaps(const DnnEndpointerData* data);

}  // namespace osvi

#endif  // OSVI_ENDPOINTER_DNN_ENDPOINTER_BUDGET_H_
