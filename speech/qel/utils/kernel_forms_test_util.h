// Runs test code once per kernel form: the portable form always, the NEON
// form where this build has it and the processor runs it (the ARM build
// under qemu-arm).
#ifndef SPEECH_QEL_UTILS_KERNEL_FORMS_TEST_UTIL_H_
#define SPEECH_QEL_UTILS_KERNEL_FORMS_TEST_UTIL_H_

#include <vector>

#include "gtest/gtest.h"
#include "platform/neon_query.h"
#include "speech/qel/utils/has_neon.h"

namespace qel_testing {

enum KernelForm { kPortableForm = 0, kNeonForm = 1 };

inline bool NeonFormAvailable() {
#if defined(OSVI_NEON_KERNELS)
  return osvi_platform::QueryNeon();
#else
  return false;
#endif
}

inline std::vector<KernelForm> AvailableForms() {
  std::vector<KernelForm> forms = {kPortableForm};
  if (NeonFormAvailable()) forms.push_back(kNeonForm);
  return forms;
}

inline const char* FormName(KernelForm form) { return form == kNeonForm ? "neon" : "portable"; }

// Makes qel::HasNeon() answer for `form` while the object lives.
class ScopedKernelForm {
 public:
  explicit ScopedKernelForm(KernelForm form) {
    EXPECT_TRUE(osvi_platform::SetNeonOverrideForTest(form == kNeonForm ? 1 : 0));
    EXPECT_EQ(qel::HasNeon(), form == kNeonForm);
  }
  ~ScopedKernelForm() { osvi_platform::SetNeonOverrideForTest(-1); }
  ScopedKernelForm(const ScopedKernelForm&) = delete;
  ScopedKernelForm& operator=(const ScopedKernelForm&) = delete;
};

}  // namespace qel_testing

#endif  // SPEECH_QEL_UTILS_KERNEL_FORMS_TEST_UTIL_H_
