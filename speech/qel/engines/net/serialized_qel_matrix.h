// One weight matrix as it is stored: its bytes, element type, float range
// and layout. Matrix fields read it and take its values over.
#ifndef SPEECH_QEL_ENGINES_NET_SERIALIZED_QEL_MATRIX_H_
#define SPEECH_QEL_ENGINES_NET_SERIALIZED_QEL_MATRIX_H_

#include <cstdint>

#include "speech/osvi/data/data_struct.h"
#include "speech/osvi/data/data_struct_reader.h"

namespace qel {

class SerializedQelMatrix : public speech_data::DataStruct {
 public:
  SerializedQelMatrix() = default;
  ~SerializedQelMatrix() override;
  SerializedQelMatrix(const SerializedQelMatrix&) = delete;
  SerializedQelMatrix& operator=(const SerializedQelMatrix&) = delete;

  bool Read(speech_data::InputStream* stream) override;

  // The values, which the caller now owns (a block for
  // speech_data::FreeAligned); null when there are none.
  uint8_t* ReleaseValues();

  uint16_t version = 0;      // only 0 is accepted by matrix fields
  uint8_t* values = nullptr;  // values_size bytes, 16-byte aligned
  int32_t storage_type = 0;  // a StorageType value
  float range_min = 0.0f;    // the float range of uint8 values
  float range_max = 0.0f;
  int32_t layout = 0;        // 1: the values are stored transposed
  uint32_t values_size = 0;  // bytes of `values`, whatever the storage type

 private:
  static const speech_data::DataField kFields[];
  static const speech_data::RecordTable kTable;
};

}  // namespace qel

#endif  // SPEECH_QEL_ENGINES_NET_SERIALIZED_QEL_MATRIX_H_
