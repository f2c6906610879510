/*
 * Tests the slot operations on whole recognizers built from generated hotword data. A Recognizer
 * owns the model bytes, the data and the state; a test feeds it audio through Hear, adapts a slot
 * to what was heard, and compares serialised models from Get. Comparing bytes covers all the
 * stored fields at once, so "unchanged" means equal in id, magnitude, count, activations and type.
 */
#include "speech/osvi/hotword/speaker_model_operations.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/hotword/hotword_process.h"
#include "speech/osvi/hotword/osvi_hotword_state.h"
#include "speech/osvi/hotword/zelvar_hotword_data.h"
#include "speech/osvi/hotword/testing/hotword_model_builder.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::HotwordModelOptions;

// Hotword data with speaker verification (or without) and a recognizer with
// `models` speaker-model slots.
class Recognizer {
 public:
  // If the data cannot be made, state_ stays null; tests assert on state() or data() before using
  // them.
  Recognizer(const HotwordModelOptions& options, int32_t models)
      : bytes_(std::make_unique<AlignedBytes>(osvi_testing::HotwordModel(options))) {
    data_ = NewZelvarHotwordData(bytes_->data(), bytes_->size(), 16000);
    if (data_ != nullptr) state_ = NewZelvarHotwordState(data_, models);
  }
  // The state was made from the data and is freed first. bytes_ is a member, so it is released
  // after this body has run and the bytes outlast both objects.
  ~Recognizer() {
    FreeZelvarHotwordState(state_);
    FreeZelvarHotwordData(data_);
  }
  // A copy would free the same data and state a second time.
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  ZelvarHotwordData* data() const { return data_; }
  ZelvarHotwordState* state() const { return state_; }
  DeepVerifierSpeakerModel* model(int i) const {
    return state_->osvi_hotword_state->speaker_id_models[i];
  }

  // The buffer has exactly the serialised size, and the 0xAA fill makes a byte the writer skipped
  // show up in comparisons. Without `code` a failure goes unreported and the fill is returned, so
  // tests pass it or compare the bytes.
  Bytes Get(int32_t index, int32_t* code = nullptr) const {
    Bytes out(static_cast<size_t>(SerializedSpeakerModelSize(data_)), 0xAA);
    const int32_t c = GetSpeakerModel(state_, index, out.data(), out.size());
    if (code != nullptr) *code = c;
    return out;
  }

  // Feeds `samples` through the recognizer until all are consumed.
  void Hear(const std::vector<int16_t>& samples) {
    size_t pos = 0;
    while (pos < samples.size()) {
      int32_t consumed = 0;
      HotwordProcessResult result;
      HotwordProcessBuffer(state_->osvi_hotword_state, samples.data() + pos,
                           static_cast<int32_t>(samples.size() - pos), &consumed, &result);
      // Guards against an endless loop when nothing is consumed. ASSERT returns from Hear alone,
      // so the calling test goes on, marked as failed.
      ASSERT_GT(consumed, 0);
      pos += static_cast<size_t>(consumed);
    }
  }

 private:
  std::unique_ptr<AlignedBytes> bytes_;
  ZelvarHotwordData* data_ = nullptr;
  ZelvarHotwordState* state_ = nullptr;
};

HotwordModelOptions SpeakerOptions() {
  HotwordModelOptions options;
  options.with_speaker = true;
  return options;
}

// A tone up to the end, so the front end's history ends in it.
std::vector<int16_t> Utterance() {
  return osvi_testing::ToneBursts(8000, {{3200, 4800, 8000, 16}});
}

// With two slots the valid indices are 0 and 1, so -1 and 2 are the nearest wrong ones on either
// side.
TEST(SpeakerModelOperationsTest, IndicesOutsideTheSlotsAreRefused) {
  Recognizer r(SpeakerOptions(), 2);
  ASSERT_NE(r.state(), nullptr);
  uint8_t buffer[128] = {};
  // A genuine model from slot 0, so that the index is the sole reason for SetSpeakerModel to
  // refuse.
  const Bytes model = r.Get(0);
  float score = -1.0f;
  for (int32_t index : {-1, 2}) {
    EXPECT_EQ(GetSpeakerModel(r.state(), index, buffer, sizeof buffer), kSpeakerModelBadIndex);
    EXPECT_EQ(SetSpeakerModel(r.state(), index, model.data(), model.size()),
              kSpeakerModelBadIndex);
    EXPECT_EQ(ResetSpeakerModel(r.state(), index), kSpeakerModelBadIndex);
    EXPECT_EQ(AdaptSpeakerModel(r.state(), index, &score), kSpeakerModelBadIndex);
  }
  // The starting value shows that a refused adaptation does not write the score.
  EXPECT_EQ(score, -1.0f);

  // Data without speaker verification give a recognizer without models.
  Recognizer plain(HotwordModelOptions(), 1);
  ASSERT_NE(plain.state(), nullptr);
  // Index 0 is refused here although one slot was asked for, because there is no speaker model
  // behind it.
  EXPECT_EQ(GetSpeakerModel(plain.state(), 0, buffer, sizeof buffer), kSpeakerModelBadIndex);
  EXPECT_EQ(AdaptSpeakerModel(plain.state(), 0, &score), kSpeakerModelBadIndex);
}

// Slot 1 is trained and slot 0 left alone, which also shows that an adaptation reaches the slot it
// names and no other.
TEST(SpeakerModelOperationsTest, AModelReadOutIsTakenBackUnchanged) {
  Recognizer r(SpeakerOptions(), 2);
  ASSERT_NE(r.state(), nullptr);
  r.Hear(Utterance());
  float score = 0.0f;
  ASSERT_EQ(AdaptSpeakerModel(r.state(), 1, &score), kSpeakerModelOk);
  EXPECT_EQ(score, 0.5f);
  EXPECT_EQ(r.model(1)->train_count, 1);
  EXPECT_GT(r.model(1)->magnitude, 0);  // the utterance left a d-vector
  EXPECT_EQ(r.model(0)->train_count, 0);

  int32_t code = -1;
  const Bytes adapted = r.Get(1, &code);
  ASSERT_EQ(code, kSpeakerModelOk);
  EXPECT_EQ(IsSpeakerModelCompatible(r.data(), adapted.data(), adapted.size()), 1);
  // Into the other slot, and back into its own: both accepted, both equal.
  EXPECT_EQ(SetSpeakerModel(r.state(), 0, adapted.data(), adapted.size()), kSpeakerModelOk);
  // Slot 0 was untrained until now, so equal bytes mean that count, magnitude and activations were
  // all taken over.
  EXPECT_EQ(r.Get(0), adapted);
  EXPECT_EQ(SetSpeakerModel(r.state(), 1, adapted.data(), adapted.size()), kSpeakerModelOk);
  EXPECT_EQ(r.Get(1), adapted);

  // A buffer one byte short.
  osvi_testing::StderrCapture capture;
  // Get's buffer is the smallest that works: one byte less no longer holds the record.
  Bytes small(adapted.size() - 1);
  EXPECT_EQ(GetSpeakerModel(r.state(), 1, small.data(), small.size()), kSpeakerModelDoesNotFit);
}

TEST(SpeakerModelOperationsTest, AdaptationsSettleTheModel) {
  Recognizer r(SpeakerOptions(), 1);
  ASSERT_NE(r.state(), nullptr);
  r.Hear(Utterance());
  // After n adaptations the score is n / (n + 1): 1/2, 2/3, 3/4, 4/5.
  const float expected[] = {0.5f, 2.0f / 3.0f, 0.75f, 0.8f};
  for (int i = 0; i < 4; ++i) {
    float score = 0.0f;
    ASSERT_EQ(AdaptSpeakerModel(r.state(), 0, &score), kSpeakerModelOk);
    EXPECT_NEAR(score, expected[i], 1e-6);
  }
  EXPECT_EQ(r.model(0)->train_count, 4);
  // The magnitude stays that of the activations, so the model reads back.
  const Bytes bytes = r.Get(0);
  // Four rounds of averaging have rewritten the activations; a magnitude not recomputed with them
  // would be rejected here.
  EXPECT_EQ(SetSpeakerModel(r.state(), 0, bytes.data(), bytes.size()), kSpeakerModelOk);

  EXPECT_EQ(ResetSpeakerModel(r.state(), 0), kSpeakerModelOk);
  EXPECT_EQ(r.model(0)->train_count, 0);
  EXPECT_EQ(r.model(0)->magnitude, 1);
}

TEST(SpeakerModelOperationsTest, ForeignModelsAreRefusedAndChangeNothing) {
  Recognizer r(SpeakerOptions(), 1);
  HotwordModelOptions other_options = SpeakerOptions();
  // The verifier id is the one option that differs, so it alone accounts for the refusal.
  other_options.verifier.id = 78;
  Recognizer other(other_options, 1);
  ASSERT_NE(r.state(), nullptr);
  ASSERT_NE(other.state(), nullptr);
  r.Hear(Utterance());
  other.Hear(Utterance());
  float score = 0.0f;
  AdaptSpeakerModel(r.state(), 0, &score);
  AdaptSpeakerModel(other.state(), 0, &score);
  const Bytes mine = r.Get(0);
  const Bytes foreign = other.Get(0);
  // Takes up the lines the refusals print on standard error.
  osvi_testing::StderrCapture capture;
  EXPECT_EQ(IsSpeakerModelCompatible(r.data(), foreign.data(), foreign.size()), 0);
  EXPECT_EQ(SetSpeakerModel(r.state(), 0, foreign.data(), foreign.size()), kSpeakerModelRejected);
  // Slot 0 was trained beforehand; a partial overwrite by the foreign model would show in its id,
  // even if both heard the same utterance.
  EXPECT_EQ(r.Get(0), mine);
  // Data without speaker verification accept no model at all.
  Recognizer plain(HotwordModelOptions(), 0);
  ASSERT_NE(plain.data(), nullptr);
  EXPECT_EQ(IsSpeakerModelCompatible(plain.data(), mine.data(), mine.size()), 0);
  // A null holder is answered with 0 and not dereferenced.
  EXPECT_EQ(IsSpeakerModelCompatible(nullptr, mine.data(), mine.size()), 0);
}

// The new model is what one adaptation of an untrained slot makes of the
// last detection; model 0, trained three times before, is left as it was.
TEST(SpeakerModelOperationsTest, ANewModelFromTheLastDetectionKeepsModelZero) {
  Recognizer r(SpeakerOptions(), 1);
  // A twin that hears the same utterance but is adapted once; its model is the reference for the
  // one made in slot 0 of `r`.
  Recognizer fresh(SpeakerOptions(), 1);
  ASSERT_NE(r.state(), nullptr);
  ASSERT_NE(fresh.state(), nullptr);
  r.Hear(Utterance());
  fresh.Hear(Utterance());
  float score = 0.0f;
  // Three adaptations give model 0 a train_count of 3, so it cannot be mistaken for the new model,
  // whose count is 1.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AdaptSpeakerModel(r.state(), 0, &score), kSpeakerModelOk);
  ASSERT_EQ(AdaptSpeakerModel(fresh.state(), 0, &score), kSpeakerModelOk);
  const Bytes enrolled = r.Get(0);
  const size_t size = enrolled.size();
  Bytes backup(size), made(size);
  EXPECT_EQ(MakeSpeakerModelKeepingModelZero(r.state(), backup.data(), made.data(), size),
            kNewSpeakerModelMade);
  // Equality with the twin proves that nothing of the three earlier adaptations leaked into the
  // new model, which depends on the reset before training.
  EXPECT_EQ(made, fresh.Get(0));
  EXPECT_EQ(r.Get(0), enrolled);
  EXPECT_EQ(r.model(0)->train_count, 3);

  // A backup that does not fit, and data without speaker verification (no
  // model 0 at all), stop before anything changes.
  osvi_testing::StderrCapture capture;
  // Both buffers are large enough, but the size passed is one byte short, so the first read-out
  // fails and slot 0 has not been reset yet.
  EXPECT_EQ(MakeSpeakerModelKeepingModelZero(r.state(), backup.data(), made.data(), size - 1),
            kNewSpeakerModelBackupFailed);
  EXPECT_EQ(r.Get(0), enrolled);
  Recognizer plain(HotwordModelOptions(), 0);
  ASSERT_NE(plain.state(), nullptr);
  // ModelAt finds no slot 0, which the operation reports as a failed backup and not as a bad
  // index.
  EXPECT_EQ(MakeSpeakerModelKeepingModelZero(plain.state(), backup.data(), made.data(), size),
            kNewSpeakerModelBackupFailed);
}

}  // namespace
}  // namespace osvi
