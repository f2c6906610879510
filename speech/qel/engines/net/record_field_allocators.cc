/*
 * Replaces a record's connection array, emptying the field before the new array is made, so that a
 * count of 0 or a failed allocation leaves null and not a released pointer.
 */
#include "speech/qel/engines/net/record_field_allocators.h"

namespace qel {

bool AllocConnections(Connection** field, size_t count, const char* name) {
  const speech_data::AutoDataStructHelper<Connection>& helper =
      speech_data::fields_internal::HelperFor<Connection>();
  // The helper works on void pointers, so it is given a local copy and the field itself must be
  // reset afterwards.
  void* array = *field;
  helper.DeleteArray(&array);
  *field = nullptr;
  if (count == 0) return true;
  *field = static_cast<Connection*>(helper.NewArray(count));
  if (*field == nullptr) {
    speech_data::LogDataError("Failed to alloc %s", name);
    return false;
  }
  return true;
}

}  // namespace qel
