/*
 * Exercises the hook lists, the mapping wrappers, the section that holds them, and the default
 * allocator extension. Removal and copying are checked on a local HookChain; the other hook tests
 * use the process-wide lists. Those lists change at the first hooked mapping, so
 * FirstMappingDropsTheStartupHooks needs a process in which nothing has called HookedMmap yet. The
 * death test keeps to this by mapping inside its death statement, which googletest runs in a child
 * process.
 */
#include "vorn/base/internal/malloc_hook.h"

#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "vorn/base/internal/malloc_extension.h"

namespace vorn {
namespace base_internal {
namespace {

// These are never called: only their addresses are used, as values to put in a list.
void HookA(const void*, size_t) {}
void HookB(const void*, size_t) {}
void HookC(const void*, size_t) {}

intptr_t Raw(void (*hook)(const void*, size_t)) {
  return reinterpret_cast<intptr_t>(hook);
}

// HookChain has no initialisers, so every slot is set before use, and 0 marks an empty one. `end`
// is passed apart from the hooks and has to lie past the last non-zero slot, here 3 for three
// hooks.
void FillChain(HookChain* chain, int end, intptr_t a, intptr_t b, intptr_t c) {
  chain->priv_end = end;
  for (auto& slot : chain->priv_data) slot = 0;
  chain->priv_data[0] = a;
  chain->priv_data[1] = b;
  chain->priv_data[2] = c;
}

TEST(HookChainTest, RemoveLowersTheEndPastTrailingEmptySlots) {
  HookChain chain;
  FillChain(&chain, 3, Raw(HookA), Raw(HookB), Raw(HookC));
  EXPECT_FALSE(chain.Remove(Raw(HookA) + 1));
  EXPECT_TRUE(chain.Remove(Raw(HookB)));
  // The list is now A, empty, C. The end stays at 3 because slot 2 is still in use, and Traverse
  // skips the hole.
  EXPECT_EQ(chain.priv_end.load(), 3);
  intptr_t out[7];
  ASSERT_EQ(chain.Traverse(out, 7), 2);
  EXPECT_EQ(out[0], Raw(HookA));
  EXPECT_EQ(out[1], Raw(HookC));
  EXPECT_EQ(chain.Traverse(out, 1), 1);
  EXPECT_TRUE(chain.Remove(Raw(HookC)));
  // Slot 2 was just cleared and slot 1 was empty already, so the end falls by two, from 3 to 1.
  EXPECT_EQ(chain.priv_end.load(), 1);
  EXPECT_FALSE(chain.Remove(Raw(HookC)));
  EXPECT_TRUE(chain.Remove(Raw(HookA)));
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(chain.Traverse(out, 7), 0);
}

TEST(MallocHookTest, FirstMappingDropsTheStartupHooks) {
  // The start-up hooks sit in their lists until the first hooked mapping.
  EXPECT_FALSE(MallocHook::NewHooksEmpty());
  EXPECT_FALSE(MallocHook::PreMmapHooksEmpty());
  // Several threads make the first mapping at once; the hooks are dropped
  // once (a second drop would abort on its first check).
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      void* q = HookedMmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      EXPECT_NE(q, MAP_FAILED);
      EXPECT_EQ(HookedMunmap(q, 4096), 0);
    });
  }
  for (auto& t : threads) t.join();
  void* p = HookedMmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_TRUE(MallocHook::NewHooksEmpty());
  EXPECT_TRUE(MallocHook::PreMmapHooksEmpty());
  EXPECT_TRUE(MallocHook::MmapHooksEmpty());
  EXPECT_TRUE(MallocHook::MmapReplacementsEmpty());
  // Invoking empty lists calls nothing: the replacement invokers report the
  // call not handled and leave its result alone, and no list gains or
  // loses an entry.
  void* replaced = p;
  EXPECT_FALSE(MallocHook::InvokeMmapReplacement(nullptr, 4096, PROT_READ,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0,
                                                 &replaced));
  EXPECT_EQ(replaced, p);
  // munmap returns 0 or -1, so a 7 that survives shows that nothing was written here.
  int unmapped = 7;
  EXPECT_FALSE(MallocHook::InvokeMunmapReplacement(p, 4096, &unmapped));
  EXPECT_EQ(unmapped, 7);
  MallocHook::InvokeNewHook(p, 1);
  MallocHook::InvokeDeleteHook(p);
  MallocHook::InvokePreMmapHook(nullptr, 4096, PROT_READ, MAP_PRIVATE, -1, 0);
  MallocHook::InvokeMmapHook(p, nullptr, 4096, PROT_READ, MAP_PRIVATE, -1, 0);
  // With no hook to call, this leaves the region mapped, and HookedMremap below can still grow p.
  MallocHook::InvokeMunmapHook(p, 4096);
  MallocHook::InvokeMremapHook(p, p, 4096, 8192, MREMAP_MAYMOVE, nullptr);
  MallocHook::InvokePreSbrkHook(10);
  EXPECT_TRUE(MallocHook::NewHooksEmpty());
  EXPECT_TRUE(MallocHook::DeleteHooksEmpty());
  EXPECT_TRUE(MallocHook::PreMmapHooksEmpty());
  EXPECT_TRUE(MallocHook::MmapHooksEmpty());
  EXPECT_TRUE(MallocHook::MmapReplacementsEmpty());
  EXPECT_TRUE(MallocHook::MunmapHooksEmpty());
  void* grown = HookedMremap(p, 4096, 8192, MREMAP_MAYMOVE, nullptr);
  ASSERT_NE(grown, MAP_FAILED);
  // With 4096-byte pages, byte 8000 lies in the second page, which exists only if the mapping
  // really grew. The block may have moved, so p is not used again.
  static_cast<char*>(grown)[8000] = 1;
  EXPECT_EQ(HookedMunmap(grown, 8192), 0);
  void* q = UnhookedMmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(q, MAP_FAILED);
  EXPECT_EQ(HookedMunmap(q, 4096), 0);
}

// The pattern holds the base name and the 113 that the logger prints first, so a report from
// another place in malloc_hook.cc does not match. The check's own message is empty, so the newline
// follows at once.
TEST(MallocHookDeathTest, FailedStartupHookRemovalReportsItsFixedLine) {
  // Once the first mapping has dropped the hooks, removing them again fails
  // on the first of the three checks.
  EXPECT_DEATH(
      {
        void* p = HookedMmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) HookedMunmap(p, 4096);
        DropStartupHooksForTest();
      },
      "\\[malloc_hook\\.cc : 113\\] RAW: Check "
      "MallocHook::RemoveNewHook\\(&InitialNewHook\\) failed: \n");
}

TEST(MallocHookTest, WrappersLiveInTheirOwnSection) {
  const char* start = static_cast<const char*>(MallocHookSectionStart());
  const char* end = static_cast<const char*>(MallocHookSectionEnd());
  ASSERT_NE(start, nullptr);
  EXPECT_LT(start, end);
  const char* wrapper = reinterpret_cast<const char*>(&HookedMmap64);
  EXPECT_GE(wrapper, start);
  EXPECT_LT(wrapper, end);
}

// Joins all appended pieces, so a report can be compared as one string however the extension
// splits it.
class StringWriter : public MallocExtensionWriter {
 public:
  void Append(const char* text, size_t length) override { out.append(text, length); }
  std::string out;
};

TEST(MallocExtensionTest, DefaultReportsNotSupported) {
  MallocExtension* ext = MallocExtension::instance();
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext, MallocExtension::instance());
  EXPECT_TRUE(ext->VerifyAllMemory());
  EXPECT_TRUE(ext->VerifyMallocMemory(nullptr));
  int blocks = 5;
  size_t total = 5;
  int histogram[MallocExtension::kMallocHistogramSize];
  // Each byte becomes 7, so no entry is 0 before the call and the zeros found later were written
  // by it.
  std::memset(histogram, 7, sizeof(histogram));
  EXPECT_TRUE(ext->MallocMemoryStats(&blocks, &total, histogram));
  EXPECT_EQ(blocks, 0);
  EXPECT_EQ(total, 0u);
  for (int h : histogram) EXPECT_EQ(h, 0);
  EXPECT_EQ(ext->GetMemoryReleaseRate(), -1.0);
  EXPECT_EQ(ext->GetEstimatedAllocatedSize(77), 77u);
  size_t value = 9;
  EXPECT_FALSE(ext->GetNumericProperty("x", &value));
  ext->GetFreeListSizes(&value);
  EXPECT_EQ(value, 0u);
  std::map<std::string, MallocExtension::Property> props;
  // A leftover entry shows that GetProperties empties the map and does not merely add nothing.
  props["a"] = {};
  ext->GetProperties(&props);
  EXPECT_TRUE(props.empty());

  const std::string text = UnsupportedProfileText();
  EXPECT_EQ(text.size(), 257u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(" profiles not supported by this malloc implementation.\n", 0), 0u);
  StringWriter writer;
  ext->GetHeapSample(&writer);
  EXPECT_EQ(writer.out, "heapz" + text);
  writer.out.clear();
  ext->GetHeapGrowthStacks(&writer);
  EXPECT_EQ(writer.out, "growthz" + text);
  writer.out.clear();
  ext->GetFragmentationProfile(&writer);
  EXPECT_EQ(writer.out, "fragmentationz" + text);
}

}  // namespace
}  // namespace base_internal
}  // namespace vorn
