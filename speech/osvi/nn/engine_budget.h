// What an engine network's inference object will hold and the work of one
// step, from its loaded configuration alone, before anything is built. The
// widths in the layer records are outside input and size buffers that no
// stored array bounds (a layer with no inputs and millions of outputs is a
// few bytes of model), and a convolution applies its few stored filters at
// as many places as its record says; both are counted here so that the
// adapter can refuse such networks above the caps of data/resource_caps.h.
//
// The counts assume what the speech library builds: one batch entry, one
// frame and one thread. They are upper estimates: every layer buffer the
// engine allocates for a layer kind is covered by its kind's allowance.
#ifndef OSVI_NN_ENGINE_BUDGET_H_
#define OSVI_NN_ENGINE_BUDGET_H_

#include <cstdint>

namespace qel {
class NeuralNetworkConfig;
}  // namespace qel

namespace osvi {

// Fixed allowances: the inference object with its tables, and each layer's
// object with its connection lists and queue entries.
constexpr uint64_t kEngineInferenceRecordBytes = 4096;
constexpr uint64_t kEngineLayerRecordBytes = 1024;
constexpr uint64_t kEngineConnectionBytes = 64;

// Bytes held per value of a layer's widths, by kind. A DNN layer keeps its
// outputs, a scratch row and (uint8) a product row of floats, and (uint8)
// its quantized inputs; recurrent, LSTM and convolution layers keep their
// gate, cell, pre-pooling and patch rows besides.
constexpr uint64_t kEngineBytesPerOutput = 16;
constexpr uint64_t kEngineBytesPerInput = 8;         // per input connection
constexpr uint64_t kEngineBytesPerAuxiliary = 8;
constexpr uint64_t kEngineRecurrentBytesPerOutput = 32;
constexpr uint64_t kEngineLstmBytesPerCell = 64;
constexpr uint64_t kEngineConvolutionBytesPerPosition = 8;  // per filter and convolution
constexpr uint64_t kEngineConvolutionPatchBytes = 8;  // per filter value and convolution

// Upper estimate of what the inference object of `config` takes.
uint64_t EngineNetworkBytes(const qel::NeuralNetworkConfig& config);

// Multiply-adds of one step of `config` (every layer once), with a few units
// per output for biases and activations.
uint64_t EngineNetworkStepWork(const qel::NeuralNetworkConfig& config);

}  // namespace osvi

#endif  // OSVI_NN_ENGINE_BUDGET_H_
