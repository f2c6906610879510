// The record reader of the speech library's model format on record types
// that hold every kind of field: scalars of each width, enumerations,
// inline, optional and union sub-records, record arrays and blobs. The first
// byte picks the type; the rest is the record.
#include <cstddef>
#include <cstdint>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/data/record_reader.h"
#include "speech/osvi/data/testing/record_test_types.h"
#include "speech/osvi/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace osvi::record_test;
  static const osvi::RecordRecipe* const kTypes[] = {&kSampleRecipe, &kOuterRecipe,       &kHeadedRecipe,
                                                   &kHolderRecipe, &kVersionOnlyRecipe, &kWidthsRecipe};
  if (size < 1) return 0;
  const osvi::RecordRecipe& type = *kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  osvi_fuzz::AlignedCopy record(data + 1, size - 1);
  osvi::ReadBuffer reader = {record.data(), record.size(), 0};
  osvi::MemoryArena arena;
  osvi::InitHeapArena(&arena);
  int ok = 0;
  void* read = osvi::ReadRecord(type, &reader, nullptr, &ok, &arena);
  if ((read != nullptr) != (ok == 1) || reader.pos > reader.size) __builtin_trap();
  osvi::FreeArena(&arena);
  return 0;
}
