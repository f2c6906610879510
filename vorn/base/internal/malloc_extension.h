// The allocator-extension interface with its default object, whose
// operations report that this allocator supports none of them. Nothing in
// this library installs another extension.
#ifndef VORN_BASE_INTERNAL_MALLOC_EXTENSION_H_
#define VORN_BASE_INTERNAL_MALLOC_EXTENSION_H_

#include <cstddef>
#include <map>
#include <string>

namespace vorn {
namespace base_internal {

// Receives profile text.
class MallocExtensionWriter {
 public:
  virtual ~MallocExtensionWriter() = default;
  virtual void Append(const char* text, size_t length) = 0;
};

class MallocExtension {
 public:
  static constexpr int kMallocHistogramSize = 64;
  enum Ownership { kUnknownOwnership = 0, kOwned, kNotOwned };
  struct Property {
    size_t value = 0;
  };

  virtual ~MallocExtension();

  virtual bool VerifyAllMemory();
  virtual bool VerifyNewMemory(const void* p);
  virtual bool VerifyArrayNewMemory(const void* p);
  virtual bool VerifyMallocMemory(const void* p);
  virtual bool MallocMemoryStats(int* blocks, size_t* total,
                                 int histogram[kMallocHistogramSize]);
  virtual void GetStats(char* buffer, int buffer_length);
  virtual void GetHeapSample(MallocExtensionWriter* writer);
  virtual void GetHeapGrowthStacks(MallocExtensionWriter* writer);
  virtual void GetFragmentationProfile(MallocExtensionWriter* writer);
  virtual bool GetNumericProperty(const char* property, size_t* value);
  virtual bool SetNumericProperty(const char* property, size_t value);
  virtual void MarkThreadIdle();
  virtual void MarkThreadBusy();
  virtual void* GetSystemAllocator();
  virtual void* GetRegionFactory();
  virtual void SetSystemAllocator(void* allocator);
  virtual void ReleaseToSystem(long num_bytes, int reason);
  virtual void ReleaseFreeMemory(int reason);
  virtual void SetMemoryReleaseRate(double rate);
  virtual double GetMemoryReleaseRate();
  virtual size_t GetEstimatedAllocatedSize(size_t size);
  virtual size_t GetAllocatedSize(const void* p);
  virtual Ownership GetOwnership(const void* p);
  virtual void GetProperties(std::map<std::string, Property>* result);
  virtual size_t ReleaseCpuMemory(int cpu);
  virtual void GetFreeListSizes(size_t* total);

  // The process-wide extension, created on first use.
  static MallocExtension* instance();
  // Publishes another extension (tests that watch the notifications); the
  // caller keeps it alive and puts the previous one back.
  static void SetInstanceForTest(MallocExtension* extension);
};

MallocExtension* CreateDefaultMallocExtension();
// Writes `profile_name`, then the fixed "not supported" text.
void ReportUnsupportedProfile(MallocExtensionWriter* writer,
                              const char* profile_name);
// The fixed text alone (257 bytes).
const char* UnsupportedProfileText();

}  // namespace base_internal
}  // namespace vorn

#endif  // VORN_BASE_INTERNAL_MALLOC_EXTENSION_H_
