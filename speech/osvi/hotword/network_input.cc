/*
 * Clears everything the network reads and only then copies the window, since the opposite order
 * would wipe the copied values.
 */
#include "speech/osvi/hotword/network_input.h"

#include <cstring>

namespace osvi {

void CopyWindowToNetworkInput(const StackerIterator* iterator, int32_t i,
                              const NeuralNetData* nn_data, int16_t* nn_input) {
  const int32_t size = NeuralNetInputBufferSize(nn_data);
  if (size > 0) std::memset(nn_input, 0, static_cast<size_t>(size) * sizeof(int16_t));
  StackerCopyWindow(iterator, i, nn_input);
}

}  // namespace osvi
