/*
 * Reads a stored matrix from a table of fields and lets its bytes be handed over without a copy.
 * The byte count must precede the values, and neither they nor the storage type may be missing.
 */
#include "speech/qel/engines/net/serialized_qel_matrix.h"

#include "speech/osvi/data/aligned_alloc.h"

namespace qel {

using R = SerializedQelMatrix;

const speech_data::DataField SerializedQelMatrix::kFields[] = {
    DS_SCALAR(R, 1, version).Default(0),
    DS_SCALAR(R, 253, values_size).Required(),
    DS_ARRAY(R, 2, values, &speech_data::CountOf<&R::values_size>).Needs({253}).Required(),
    DS_SCALAR(R, 3, storage_type).Required(),
    DS_SCALAR(R, 4, range_min).Default(0.0f),
    DS_SCALAR(R, 5, range_max).Default(0.0f),
    DS_SCALAR(R, 6, layout).Default(0),
};
const speech_data::RecordTable SerializedQelMatrix::kTable =
    DS_TABLE("SerializedQelMatrix", SerializedQelMatrix::kFields);

SerializedQelMatrix::~SerializedQelMatrix() { speech_data::ClearFields(kTable, this); }

bool SerializedQelMatrix::Read(speech_data::InputStream* stream) {
  return speech_data::ReadFields(kTable, this, stream);
}

// Clearing the pointer keeps the destructor from freeing the caller's block. values_size stays as
// it was.
uint8_t* SerializedQelMatrix::ReleaseValues() {
  uint8_t* taken = values;
  values = nullptr;
  return taken;
}

}  // namespace qel
