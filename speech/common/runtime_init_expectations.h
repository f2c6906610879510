// Test support: what the load-time objects hold right after the library
// has loaded, checked the same way in a test binary and in libosvi.so.
#ifndef SPEECH_COMMON_RUNTIME_INIT_EXPECTATIONS_H_
#define SPEECH_COMMON_RUNTIME_INIT_EXPECTATIONS_H_

#include "gtest/gtest.h"
#include "speech/common/runtime_init.h"

namespace tamsa {

inline void ExpectLoadTimeDefaults(const LoadTimeObjectsView& view) {
  for (uintptr_t word : view.mutex_words) EXPECT_EQ(word, 0u);
  EXPECT_EQ(view.sizes[0], 4096);
  EXPECT_EQ(view.sizes[1], 4096);
  EXPECT_TRUE(view.flag_switches[0]);
  EXPECT_TRUE(view.flag_switches[1]);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(view.flag_texts[i]->empty());
    EXPECT_EQ(view.flag_text_refs[i], view.flag_texts[i]);
  }
  EXPECT_EQ(view.guarded_objects_built, 3);
  EXPECT_EQ(view.log_sinks, 0u);
  EXPECT_EQ(view.spin_lock_word, 0u);
  for (int value : view.unset_values) EXPECT_EQ(value, -1);
  EXPECT_TRUE(view.posix_mutex_free);
}

}  // namespace tamsa

#endif  // SPEECH_COMMON_RUNTIME_INIT_EXPECTATIONS_H_
