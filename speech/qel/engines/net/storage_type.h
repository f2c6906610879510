// Element types of weight matrices (also the `weight_type` of the layer
// records) and the activation functions of the layer records.
#ifndef SPEECH_QEL_ENGINES_NET_STORAGE_TYPE_H_
#define SPEECH_QEL_ENGINES_NET_STORAGE_TYPE_H_

#include <cstddef>
#include <cstdint>

namespace qel {

enum StorageType : int32_t {
  TYPE_FLOAT = 0,  // 4-byte IEEE-754 floats
  TYPE_UINT8 = 1,  // bytes
};

// 4 for TYPE_FLOAT, 1 for TYPE_UINT8; 0, with an error log entry "Unknown
// storage type <n>", for any other value.
size_t ElementSize(int32_t storage_type);

enum ActivationFunctionType : int32_t {
  LINEAR = 0,
  RECTIFIED_LINEAR = 1,
  SOFTMAX = 2,  // the stage leaves log-softmax values
  LOGISTIC = 3,
  TANH = 4,
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_STORAGE_TYPE_H_
