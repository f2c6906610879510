/*
 * Prints front end features for bursts of several amplitudes and periods, to be read by eye; apart
 * from the model loading, nothing is asserted. One model's data serves the whole run, while each
 * amplitude and period pair gets a fresh state, so no audio history carries from one printed row
 * to the next.
 */
#include <cstdio>
#include "gtest/gtest.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/frontend/frontend.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/testing/hotword_model_builder.h"
#include "speech/osvi/testing/record_writer.h"

using namespace osvi_testing;
TEST(Scratch, Features) {
  HotwordModelOptions o;
  Bytes model = HotwordModel(o);
  AlignedBytes bytes(model);
  osvi::ZelvarHotwordData* data = osvi::NewZelvarHotwordData(bytes.data(), bytes.size(), 16000);
  ASSERT_NE(data, nullptr);
  for (int amp : {0, 100, 500, 1000, 4000, 8000, 16000}) for (int period : {5, 16, 40}) {
    osvi::ZelvarHotwordState* st = osvi::NewZelvarHotwordState(data, 0);
    auto audio = ToneBursts(4800, {{0, 4800, (int16_t)amp, period}});
    osvi::FrontendState* fs = &st->osvi_hotword_state->frontend_state;
    const osvi::FrontendData* fd = &data->osvi_hotword_data->frontend_data;
    osvi::FrontendAddSamples(audio.data(), 1600, fd, fs);
    int frames = 0;
    std::printf("amp %d period %d:", amp, period);
    // The front end runs before the count is tested, so after four printed frames it is called
    // once more and that result goes unprinted.
    while (osvi::FrontendProcessFrames(fd, fs) && frames < 4) {
      const int16_t* ring = fs->stacker_cb->data;
      uint32_t r = fs->stacker_cb->read;
      std::printf(" [%d %d %d %d]", ring[r], ring[r+1], ring[r+2], ring[r+3]);
      osvi::FrontendAdvance(fd, fs); ++frames;
    }
    std::printf("\n");
    osvi::FreeZelvarHotwordState(st);
  }
  osvi::FreeZelvarHotwordData(data);
}
