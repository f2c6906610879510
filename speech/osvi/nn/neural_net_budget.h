// What a small network's state will hold and the work of one run, from its
// built data: the activation histories and outputs, and per layer the
// weights it applies (a convolution applies its shared weights at every
// patch, so its work can pass its bytes many times over). An engine
// network's state also holds the engine's inference object, and its run is
// one engine step (engine_budget.h).
#ifndef OSVI_NN_NEURAL_NET_BUDGET_H_
#define OSVI_NN_NEURAL_NET_BUDGET_H_

#include <cstdint>

#include "speech/osvi/nn/neural_net_data.h"

namespace osvi {

// An upper estimate of what AllocNeuralNetState takes from the arena.
uint64_t NeuralNetStateBytes(const NeuralNetData* data);

// Work of one run on one window: every layer's multiply-adds, the moves of
// the activation histories and the output function.
uint64_t NeuralNetRunWork(const NeuralNetData* data);

}  // namespace osvi

#endif  // OSVI_NN_NEURAL_NET_BUDGET_H_
