// Filling the recognizer's shared network input with one stacked window.
// One input buffer serves the fine, coarse and speaker networks, whose
// windows differ in size and layout; the kernels read whole groups past a
// window's true length and, with patches, the slots between patches, and
// count on zeros there. So the buffer is cleared up to what the network
// reads before each copy: stale values of another network's longer window
// never reach it, and for a single network nothing changes.
#ifndef OSVI_HOTWORD_NETWORK_INPUT_H_
#define OSVI_HOTWORD_NETWORK_INPUT_H_

#include <cstdint>

#include "speech/osvi/nn/neural_net_data.h"
#include "speech/osvi/nn/stacker.h"

namespace osvi {

// Copies window i of the pass into `nn_input`, which holds at least
// NeuralNetInputBufferSize(nn_data) values, everything else of that many
// values zero.
void CopyWindowToNetworkInput(const StackerIterator* iterator, int32_t i,
                              const NeuralNetData* nn_data, int16_t* nn_input);

}  // namespace osvi

#endif  // OSVI_HOTWORD_NETWORK_INPUT_H_
