/*
 * Supplies the default allocator extension, whose methods do nothing or give neutral answers, and
 * the pointer through which the process reaches the current extension. Both instance() and
 * SetInstanceForTest() first go through one call-once that creates the default object; after that
 * the pointer is only loaded or replaced atomically. Profile requests all end in
 * ReportUnsupportedProfile, which sends text to the caller's writer.
 */
#include "vorn/base/internal/malloc_extension.h"

#include <atomic>
#include <cstring>

#include "vorn/base/internal/call_once.h"

namespace vorn {
namespace base_internal {
namespace {

// Starts with a space because the profile name is written directly before it, giving "heapz
// profiles not supported ...".
const char kUnsupportedProfile[] =
    " profiles not supported by this malloc implementation.\n"
    "Profiles are recorded only by an allocator that was built with\n"
    "profiling support; link such an allocator into the program, then\n"
    "turn its profiler on to get this kind of report from the running program.\n";
// sizeof also counts the terminating NUL, which is neither part of the 257 bytes nor written out.
static_assert(sizeof(kUnsupportedProfile) - 1 == 257,
              "the unsupported-profile text is 257 bytes");

std::atomic<uint32_t> extension_once{kOnceInit};
std::atomic<MallocExtension*> current_extension{nullptr};

// The release store pairs with the acquire load in instance(), so a thread that sees the pointer
// also sees the constructed object.
void InitExtension() {
  current_extension.store(CreateDefaultMallocExtension(), std::memory_order_release);
}

}  // namespace

const char* UnsupportedProfileText() { return kUnsupportedProfile; }

// Appends twice, so a writer must join the pieces itself. The name must be a NUL-terminated
// string, as strlen reads it.
void ReportUnsupportedProfile(MallocExtensionWriter* writer,
                              const char* profile_name) {
  writer->Append(profile_name, std::strlen(profile_name));
  writer->Append(kUnsupportedProfile, sizeof(kUnsupportedProfile) - 1);
}

MallocExtension* CreateDefaultMallocExtension() { return new MallocExtension; }

MallocExtension* MallocExtension::instance() {
  CallOnce(&extension_once, InitExtension);
  return current_extension.load(std::memory_order_acquire);
}

// The default is created first even though it is replaced at once; otherwise the first later
// instance() call would run InitExtension and overwrite the test's object. The old object is not
// deleted, so a caller can fetch it with instance() beforehand and restore it.
void MallocExtension::SetInstanceForTest(MallocExtension* extension) {
  CallOnce(&extension_once, InitExtension);
  current_extension.store(extension, std::memory_order_release);
}

MallocExtension::~MallocExtension() = default;
// True here and in the three methods below means that no problem was reported; no memory is
// examined.
bool MallocExtension::VerifyAllMemory() { return true; }
bool MallocExtension::VerifyNewMemory(const void*) { return true; }
bool MallocExtension::VerifyArrayNewMemory(const void*) { return true; }
bool MallocExtension::VerifyMallocMemory(const void*) { return true; }
bool MallocExtension::MallocMemoryStats(int* blocks, size_t* total,
                                        int histogram[kMallocHistogramSize]) {
  *blocks = 0;
  *total = 0;
  // histogram is a pointer here despite its array form, so the byte count comes from the constant
  // and not from sizeof(histogram).
  std::memset(histogram, 0, sizeof(int) * kMallocHistogramSize);
  return true;
}
void MallocExtension::GetStats(char* buffer, int buffer_length) {
  // With a length of 0 or less the buffer is not touched.
  if (buffer_length > 0) buffer[0] = '\0';
}
void MallocExtension::GetHeapSample(MallocExtensionWriter* writer) {
  ReportUnsupportedProfile(writer, "heapz");
}
void MallocExtension::GetHeapGrowthStacks(MallocExtensionWriter* writer) {
  ReportUnsupportedProfile(writer, "growthz");
}
void MallocExtension::GetFragmentationProfile(MallocExtensionWriter* writer) {
  ReportUnsupportedProfile(writer, "fragmentationz");
}
// On false, *value is left unwritten, so callers must test the result first.
bool MallocExtension::GetNumericProperty(const char*, size_t*) { return false; }
bool MallocExtension::SetNumericProperty(const char*, size_t) { return false; }
void MallocExtension::MarkThreadIdle() {}
void MallocExtension::MarkThreadBusy() {}
void* MallocExtension::GetSystemAllocator() { return nullptr; }
void* MallocExtension::GetRegionFactory() { return nullptr; }
void MallocExtension::SetSystemAllocator(void*) {}
void MallocExtension::ReleaseToSystem(long, int) {}
// Goes through the virtual ReleaseToSystem with -1 as the byte count, so an extension that
// overrides only that method receives these calls too.
void MallocExtension::ReleaseFreeMemory(int reason) { ReleaseToSystem(-1, reason); }
void MallocExtension::SetMemoryReleaseRate(double) {}
// A rate passed to SetMemoryReleaseRate is dropped, so it does not read back here.
double MallocExtension::GetMemoryReleaseRate() { return -1.0; }
// Echoes the request, with no rounding: 100 gives 100. GetAllocatedSize below answers 0 for any
// pointer.
size_t MallocExtension::GetEstimatedAllocatedSize(size_t size) { return size; }
size_t MallocExtension::GetAllocatedSize(const void*) { return 0; }
MallocExtension::Ownership MallocExtension::GetOwnership(const void*) {
  return kUnknownOwnership;
}
// Entries already in the caller's map are removed, not kept.
void MallocExtension::GetProperties(std::map<std::string, Property>* result) {
  result->clear();
}
size_t MallocExtension::ReleaseCpuMemory(int) { return 0; }
void MallocExtension::GetFreeListSizes(size_t* total) { *total = 0; }

}  // namespace base_internal
}  // namespace vorn
