// The native record behind a ZelvarHotwordData handle, shared with the
// recognizer's JNI class (which reads the loaded model and the channel
// layout from it), and the borrowing of speaker-model bytes that both
// classes read.
#ifndef OSVI_API_ZELVAR_HOTWORD_DATA_JNI_H_
#define OSVI_API_ZELVAR_HOTWORD_DATA_JNI_H_

#include <jni.h>

#include <cstddef>
#include <cstdint>

#include "speech/osvi/hotword/zelvar_hotword_data.h"

namespace osvi {

// Recognizers keep pointers into `holder` (and so into `model_copy`): the
// Java side closes them before the data object; no reference count guards
// a data object closed too early.
struct HotwordDataRecord {
  ZelvarHotwordData* holder;
  uint8_t* model_copy;  // 16-byte aligned; the holder's records point into it
  size_t model_size;
  int32_t num_channels;    // interleaved in the audio a recognizer is given
  int32_t channel_to_use;  // 0 .. num_channels - 1
  // 2 x num_channels x IdealBufferSamples, checked at creation to fit an
  // int, which bounds every byte count a recognizer reports.
  int32_t ideal_buffer_bytes;
};

// Bytes of a Java array lent for the length of one native call, read only:
// they go back without copy-back. An empty array lends a one-byte dummy, so
// `bytes` is never null.
struct BorrowedBytes {
  jbyte* elements;  // from the VM, or null for an empty array
  const uint8_t* bytes;
  size_t length;
  uint8_t empty;
};

// False with the VM's exception pending when the elements cannot be had.
// `array` is not null.
bool BorrowJavaBytes(JNIEnv* env, jbyteArray array, BorrowedBytes* borrowed);
void ReturnJavaBytes(JNIEnv* env, jbyteArray array, BorrowedBytes* borrowed);

}  // namespace osvi

#endif  // OSVI_API_ZELVAR_HOTWORD_DATA_JNI_H_
