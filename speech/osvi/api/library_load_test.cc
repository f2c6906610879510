// Loads the built libosvi.so as an app would and checks its static
// initialisers: the order in which the loader runs them, and what they
// left: the matrix library's thread cap, the registered error codes, the
// spin counts and the runtime's other load-time objects. The runtime's
// functions are hidden (the library exports only its JNI entry points), so
// the test finds them in the library file's own symbol table and calls them
// where the loader put them.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "quarvel/gemm_entry.h"
#include "speech/common/runtime_init.h"
#include "speech/common/runtime_init_expectations.h"

namespace {

// The symbols of a loaded library's file by their demangled names, at their
// loaded addresses.
class LibrarySymbols {
 public:
  // An unreadable file leaves the map empty without any report, so callers must check size()
  // before trusting a lookup. The whole file is read from disk because the full symbol table is
  // not among the parts the loader maps into memory.
  LibrarySymbols(const char* path, uintptr_t base) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return;
    std::vector<char> bytes;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    std::fclose(file);
    Read(bytes, base);
  }

  // T has to be a pointer type, since a missing name gives nullptr. The name must match the
  // demangled spelling exactly, parameter types included.
  template <typename T>
  T Find(const std::string& name) const {
    const auto found = addresses_.find(name);
    return found == addresses_.end() ? nullptr : reinterpret_cast<T>(found->second);
  }
  size_t size() const { return addresses_.size(); }

  // The functions of the loaded .init_array, in the order the loader calls
  // them, by name ("?" for an address without a symbol).
  std::vector<std::string> Initialisers() const {
    std::map<uintptr_t, std::string> names;
    for (const auto& symbol : addresses_) names.emplace(symbol.second, symbol.first);
    std::vector<std::string> result;
    for (size_t i = 0; i < init_array_count_; ++i) {
      const auto found = names.find(init_array_[i]);
      result.push_back(found == names.end() ? "?" : found->second);
    }
    return result;
  }

 private:
  void Read(const std::vector<char>& bytes, uintptr_t base) {
    if (bytes.size() < sizeof(ElfW(Ehdr))) return;
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes.data());
    const size_t sections_end =
        header->e_shoff + size_t{header->e_shnum} * sizeof(ElfW(Shdr));
    if (header->e_shentsize != sizeof(ElfW(Shdr)) || sections_end > bytes.size()) return;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
      // The loaded copy, whose entries the loader has relocated.
      if (sections[i].sh_type == SHT_INIT_ARRAY) {
        init_array_ = reinterpret_cast<const uintptr_t*>(base + sections[i].sh_addr);
        init_array_count_ = sections[i].sh_size / sizeof(uintptr_t);
      }
    }
    for (int i = 0; i < header->e_shnum; ++i) {
      const ElfW(Shdr)& table = sections[i];
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const ElfW(Shdr)& names = sections[table.sh_link];
      if (table.sh_offset + table.sh_size > bytes.size() ||
          names.sh_offset + names.sh_size > bytes.size()) {
        continue;
      }
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes.data() + table.sh_offset);
      const size_t count = table.sh_size / sizeof(ElfW(Sym));
      for (size_t k = 0; k < count; ++k) {
        const ElfW(Sym)& symbol = symbols[k];
        const int type = ELF64_ST_TYPE(symbol.st_info);
        if (symbol.st_value == 0 || (type != STT_FUNC && type != STT_OBJECT) ||
            symbol.st_name >= names.sh_size) {
          continue;
        }
        const char* raw = bytes.data() + names.sh_offset + symbol.st_name;
        addresses_[Demangled(raw)] = base + symbol.st_value;
      }
    }
  }

  // Names that are not mangled C++, such as the Java_ entry points, fail to demangle and are kept
  // as they are. The demangler allocates its result with malloc, hence the copy followed by free.
  static std::string Demangled(const char* raw) {
    int status = 0;
    char* text = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) return raw;
    std::string result(text);
    std::free(text);
    // Functions returning std::string carry the library's ABI tag.
    const std::string tag = "[abi:cxx11]";
    // Without this, a lookup of "tamsa::ErrorCodeToString(int)" would miss the stored
    // "tamsa::ErrorCodeToString[abi:cxx11](int)".
    for (size_t at; (at = result.find(tag)) != std::string::npos;) result.erase(at, tag.size());
    return result;
  }

  std::map<std::string, uintptr_t> addresses_;
  const uintptr_t* init_array_ = nullptr;
  size_t init_array_count_ = 0;
};

// The library is loaded once for the suite and not closed here, so the addresses in symbols_ stay
// valid and the tests share one set of load-time state.
class LibraryLoadTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // dlopen runs the static initialisers before it returns. RTLD_NOW makes an unresolved function
    // fail here instead of in the middle of a test, and RTLD_LOCAL keeps the library's symbols
    // from serving other lookups.
    handle_ = dlopen(OSVI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    struct link_map* map = nullptr;
    ASSERT_EQ(dlinfo(handle_, RTLD_DI_LINKMAP, &map), 0);
    symbols_ = new LibrarySymbols(OSVI_LIBRARY_PATH, map->l_addr);
    ASSERT_GT(symbols_->size(), 0u) << "no symbol table in " << OSVI_LIBRARY_PATH;
  }

  // Records a non-fatal failure and returns nullptr when the name is absent, also when set-up
  // stopped before symbols_ was made. Callers must test the result before calling through it.
  template <typename T>
  static T Function(const std::string& name) {
    T function = symbols_ == nullptr ? nullptr : symbols_->Find<T>(name);
    EXPECT_NE(function, nullptr) << name << " is not in the library";
    return function;
  }

  static void* handle_;
  static LibrarySymbols* symbols_;
};

void* LibraryLoadTest::handle_ = nullptr;
LibrarySymbols* LibraryLoadTest::symbols_ = nullptr;

// dlsym sees only exported symbols, so nullptr for the two runtime functions means they are
// hidden. Finding the JNI entry point first shows that the lookup itself works.
TEST_F(LibraryLoadTest, RuntimeStaysHidden) {
  EXPECT_NE(dlsym(handle_, "Java_com_zelvar_speech_osvi_DecimatingInputStream_nativeNew"),
            nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN5tamsa17ErrorCodeToStringEi"), nullptr);
  EXPECT_EQ(dlsym(handle_, "_ZN4vorn5Mutex9SpinCountEv"), nullptr);
}

// GCC and clang name the initialiser of a unit's static objects
// "_GLOBAL__sub_I_<file>"; the sanitizers' own constructors carry a
// priority after the prefix ("_GLOBAL__sub_I_00099_0_<file>") or another
// name, and run before every unit's.
std::vector<std::string> UnitInitialisers(const std::vector<std::string>& functions) {
  const std::string prefix = "_GLOBAL__sub_I_";
  std::vector<std::string> units;
  for (const std::string& function : functions) {
    if (function.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string unit = function.substr(prefix.size());
    if (!unit.empty() && (unit[0] < '0' || unit[0] > '9')) units.push_back(unit);
  }
  return units;
}

// The layer-factory registrations (plain build, then NEON build, both in
// one unit), the matrix library's thread caps (NEON build, then plain
// build), then the base runtime: the error codes, then its static objects
// and spin counts. The loader runs the units in the order they were linked.
TEST_F(LibraryLoadTest, InitialisersRunInTheLoadOrder) {
  const std::vector<std::string> expected = {"layer_factory_registration.cc",
                                             "gemm_thread_cap_neon.cc", "gemm_thread_cap.cc",
                                             "error_code.cc", "runtime_init.cc"};
  EXPECT_EQ(UnitInitialisers(symbols_->Initialisers()), expected);
}

TEST_F(LibraryLoadTest, BothBuildsCapTheMatrixLibraryAtLoad) {
  auto stats = Function<quarvel::GemmEntryStats (*)()>("quarvel::GemmEntryStatsForTest()");
  if (stats == nullptr) return;
  EXPECT_EQ(stats().thread_cap_sets, 2u);
  EXPECT_EQ(stats().thread_cap, 1);
}

TEST_F(LibraryLoadTest, ErrorCodesAreRegistered) {
  auto count = Function<size_t (*)()>("tamsa::RegisteredErrorCountForTest()");
  auto text = Function<std::string (*)(int32_t)>("tamsa::ErrorCodeToString(int)");
  auto verbose = Function<std::string (*)(int32_t)>("tamsa::ErrorCodeToVerboseString(int)");
  if (count == nullptr || text == nullptr || verbose == nullptr) return;
  EXPECT_EQ(count(), 39u);  // SUCCESS and the 38 codes
  EXPECT_EQ(text(0), "SUCCESS");
  EXPECT_EQ(text(-73501), "tamsa::INITIALIZATION_ERROR");
  EXPECT_EQ(text(-73522), "tamsa::THREADPOOL_SCHEDULE_FAILED");
  EXPECT_EQ(verbose(-73522), "tamsa::THREADPOOL_SCHEDULE_FAILED (Threadpool Schedule Failed)");
  EXPECT_EQ(text(-73570), "tamsa::LOGGING_DISABLED");
  EXPECT_EQ(verbose(-76002), "speech::MMAP_READ_ERROR (MMAP File Read Error)");
  // A code with no registered name is expected to come back as its decimal text.
  EXPECT_EQ(text(-73000), "-73000");
}

// With one processor a spinning waiter only keeps the lock's holder from running, so both counts
// must be 0. With eight, the mutex is expected to spin 1500 times and the spin lock 1000.
TEST_F(LibraryLoadTest, SpinCountsFollowTheProcessorCount) {
  auto cpus = Function<int (*)()>("vorn::base_internal::CountCpus()");
  auto mutex_spins = Function<int (*)()>("vorn::Mutex::SpinCount()");
  auto spin_lock_spins = Function<int (*)()>("vorn::base_internal::SpinLock::SpinCount()");
  if (cpus == nullptr || mutex_spins == nullptr || spin_lock_spins == nullptr) return;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which the expectation maps to 0.
  EXPECT_EQ(cpus(), online > 0 ? online : 0);
  EXPECT_EQ(mutex_spins(), cpus() > 1 ? 1500 : 0);
  EXPECT_EQ(spin_lock_spins(), cpus() > 1 ? 1000 : 0);
}

TEST_F(LibraryLoadTest, OtherLoadTimeObjectsAreAtTheirDefaults) {
  auto view_of = Function<tamsa::LoadTimeObjectsView (*)()>("tamsa::LoadTimeObjectsForTest()");
  if (view_of == nullptr) return;
  const tamsa::LoadTimeObjectsView view = view_of();
  tamsa::ExpectLoadTimeDefaults(view);
}

// Holds only while nothing in this process has used an arena or the thread key, since that state
// belongs to the loaded library and not to one test.
TEST_F(LibraryLoadTest, ArenasAndThreadKeyWaitForFirstUse) {
  using ArenaFn = void* (*)();
  using IsSetUpFn = bool (*)(void*);
  auto is_set_up = Function<IsSetUpFn>(
      "vorn::base_internal::LowLevelAlloc::IsSetUpForTest(vorn::base_internal::LowLevelAlloc::Arena*)");
  auto key_exists =
      Function<bool (*)()>("vorn::synchronization_internal::ThreadRecordKeyExistsForTest()");
  if (is_set_up == nullptr || key_exists == nullptr) return;
  for (const char* arena : {"vorn::base_internal::LowLevelAlloc::DefaultArena()",
                            "vorn::base_internal::LowLevelAlloc::UnhookedArena()",
                            "vorn::base_internal::LowLevelAlloc::UnhookedAsyncSigSafeArena()"}) {
    auto arena_of = Function<ArenaFn>(arena);
    // A missing accessor has already been reported by Function, so the loop goes on and the other
    // arenas are still checked.
    if (arena_of != nullptr) {
      EXPECT_FALSE(is_set_up(arena_of())) << arena;
    }
  }
  EXPECT_FALSE(key_exists());
}

}  // namespace
