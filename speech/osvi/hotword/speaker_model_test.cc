/*
 * Tests speaker models without a recognizer: their exact bytes, reading and writing, and the
 * refusal of unsuitable input. Speakers supplies a verifier state with models in one arena, while
 * ModelRecord builds the same serialised form field by field with the test record writer, so the
 * production writer is checked against an independent source. The last part sweeps truncated and
 * altered copies of a genuine model through Offer, which demands either an untouched model or one
 * that still scores, adapts and serialises.
 */
#include "speech/osvi/hotword/speaker_model.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/hotword/deep_verifier_data.h"
#include "speech/osvi/hotword/deep_verifier_state.h"
#include "speech/osvi/hotword/dvector.h"
#include "speech/osvi/data/testing/byte_sweep.h"
#include "speech/osvi/data/testing/record_writer.h"
#include "testing/stderr_capture.h"

namespace osvi {
namespace {

using osvi_testing::AlignedBytes;
using osvi_testing::Bytes;
using osvi_testing::Record;
using osvi_testing::StderrCapture;

// Eight different bytes, so a wrong byte order shows in the golden bytes. In decimal it is
// 72623859790382856, the number in the expected messages.
constexpr int64_t kVerifierId = 0x0102030405060708;

// The defaults match those of ModelFields, so a record with default fields is accepted by a
// default verifier of dimension 3.
DeepVerifierData Verifier(int32_t dvector_type = kDvectorLast, int64_t id = kVerifierId) {
  DeepVerifierData data{};
  data.verifier_id = id;
  data.dvector_type = dvector_type;
  data.threshold = 128;
  data.adaptation_threshold = 200;
  data.authentication_threshold = 230;
  return data;
}

// A verifier state and models of one d-vector length in their own arena.
class Speakers {
 public:
  // The state and the models are allocated from data_, the member copy, so the caller's argument
  // may be a temporary. If the state cannot be allocated the loop adds no models, and model(i)
  // would then be out of range.
  Speakers(const DeepVerifierData& data, int32_t dimension, int32_t count) : data_(data) {
    InitHeapArena(&arena_);
    state_ = AllocDeepVerifierState(&data_, dimension, count, &arena_);
    for (int32_t i = 0; state_ != nullptr && i < count; ++i) {
      models_.push_back(AllocDeepVerifierSpeakerModel(&data_, state_, &arena_));
    }
  }
  // Releases the state and all models together, as none of them is owned singly.
  ~Speakers() { FreeArena(&arena_); }
  // The pointers refer to this object's arena, so a copy would free it twice.
  Speakers(const Speakers&) = delete;
  Speakers& operator=(const Speakers&) = delete;

  const DeepVerifierData* data() const { return &data_; }
  DeepVerifierState* state() { return state_; }
  DeepVerifierSpeakerModel* model(int i) { return models_[static_cast<size_t>(i)]; }
  DeepVerifierSpeakerModel* const* models() const { return models_.data(); }

  // Enrols model i on one utterance whose d-vector is `dvector`.
  void Enrol(int i, const std::vector<int8_t>& dvector) {
    // Clears what earlier calls accumulated, so the d-vector given here is the only one that
    // counts. A model that is already trained is averaged further and not enrolled anew.
    ResetDeepVerifierState(state_);
    std::vector<uint16_t> output;
    // The network output is 16 bits wide: each value is sign-extended first and then stored as
    // unsigned, so -9 becomes 0xFFF7.
    for (int8_t v : dvector) output.push_back(static_cast<uint16_t>(static_cast<int16_t>(v)));
    AccumulateDvector(output.data(), &data_, state_);
    float score = 0.0f;
    UpdateSpeakerDvector(&data_, state_, model(i), &score);
  }

 private:
  DeepVerifierData data_;
  MemoryArena arena_;
  DeepVerifierState* state_ = nullptr;
  std::vector<DeepVerifierSpeakerModel*> models_;
};

// Gives the writer 16 bytes more than needed and cuts the result to the count it reports, so a
// wrong SerializedSpeakerModelBytes does not silently set the length.
Bytes Serialize(const DeepVerifierSpeakerModel* model) {
  Bytes out(SerializedSpeakerModelBytes(model->activations_size) + 16, 0xAA);
  size_t written = 0;
  EXPECT_EQ(WriteSpeakerModelTo(model, out.data(), out.size(), &written), kSpeakerModelOk);
  out.resize(written);
  return out;
}

// The squares sum to 14 and the root 3.74 rounds to 4, the magnitude used with these values
// throughout.
constexpr int8_t kActivations[] = {1, -2, 3};

// A serialised model made field by field.
struct ModelFields {
  // The defaults form a consistent trained model. A test that changes one field therefore breaks
  // one rule, except that new activations usually need a new magnitude as well.
  int64_t verifier_id = kVerifierId;
  int16_t magnitude = 4;
  int32_t train_count = 3;
  std::vector<int8_t> activations{kActivations, kActivations + 3};
  uint8_t dvector_type = kDvectorLast;
};

// activations_size is taken from the vector, so the two cannot disagree here; records where they
// do not fit are put together by hand in the tests.
Record ModelRecord(const ModelFields& m) {
  Record r;
  r.Header(0)
      .I64(1, m.verifier_id)
      .I16(2, m.magnitude)
      .I32(3, m.train_count)
      .I32(4, static_cast<int32_t>(m.activations.size()))
      .PaddedInt8Array(5, m.activations, 8)
      .U8(6, m.dvector_type);
  return r;
}

// One activation and eight both pad to 8 and give 34 + 8 = 42; the ninth starts a second group and
// gives 50.
TEST(SpeakerModelTest, SerializedSizes) {
  EXPECT_EQ(SerializedSpeakerModelBytes(0), 28u);
  EXPECT_EQ(SerializedSpeakerModelBytes(1), 42u);
  EXPECT_EQ(SerializedSpeakerModelBytes(8), 42u);
  EXPECT_EQ(SerializedSpeakerModelBytes(9), 50u);
  EXPECT_EQ(SerializedSpeakerModelBytes(-1), 0u);
}

TEST(SpeakerModelTest, WritesGoldenBytes) {
  alignas(8) int8_t activations[8] = {1, -2, 3, 0, 0, 0, 0, 0};
  // Aggregate initialisation follows the order of the struct's members: id, magnitude,
  // train_count, activations_size, activations, dvector_type.
  DeepVerifierSpeakerModel model{kVerifierId, 4, 3, 3, activations, kDvectorLast};
  // The scalars end at byte 24 and id 5 is byte 25, so six zero bytes, 26 to 31, bring the
  // activations to the multiple of 8 at byte 32. They take 8 bytes with padding, and dvector_type
  // fills bytes 40 and 41.
  const Bytes golden = {
      7,    0x00, 0x00,                                            // count, version 0
      1,    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,        // verifier_id
      2,    0x04, 0x00,                                            // magnitude
      3,    0x03, 0x00, 0x00, 0x00,                                // train_count
      4,    0x03, 0x00, 0x00, 0x00,                                // activations_size
      5,    0,    0,    0,    0,    0,    0,                       // id, gap to byte 32
      0x01, 0xFE, 0x03, 0,    0,    0,    0,    0,                 // activations, padding
      6,    0x02,                                                  // dvector_type
  };
  // The fill of 0xAA makes sure the zeros in the gap and the padding are really written and not
  // left over.
  std::vector<uint8_t> out(golden.size(), 0xAA);
  size_t written = 0;
  ASSERT_EQ(WriteSpeakerModelTo(&model, out.data(), out.size(), &written), kSpeakerModelOk);
  EXPECT_EQ(written, golden.size());
  EXPECT_EQ(out, golden);
  // Shows that the test builder agrees with the golden bytes, which lets the other tests use it as
  // a source of genuine models.
  EXPECT_EQ(ModelRecord(ModelFields()).ToBytes(), golden);

  // One byte short: the last value does not fit.
  StderrCapture capture;
  // With 41 bytes the id of dvector_type still fits at byte 40, but its value at byte 41 does not.
  // The null `written` must be accepted too.
  EXPECT_EQ(WriteSpeakerModelTo(&model, out.data(), out.size() - 1, nullptr),
            kSpeakerModelDoesNotFit);
  EXPECT_EQ(capture.Take(),
            "out of memory! size=1 alignment=1 avail=0 need=1\n"
            "Failed to write DeepVerifierSpeakerModel.dvector_type\n");
}

TEST(SpeakerModelTest, WritesGoldenBytesWithoutActivations) {
  DeepVerifierSpeakerModel model{-2, 1, 0, 0, nullptr, kDvectorAverage};
  // An empty array leaves just its id 5, with no gap after it, and id 6 follows directly. The id
  // -2 appears as FE followed by seven FF bytes.
  const Bytes golden = {7, 0, 0, 1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 1, 0,
                        3, 0, 0, 0, 0,    4,    0,    0,    0,    0,    5,    6,    0};
  std::vector<uint8_t> out(28);
  size_t written = 0;
  ASSERT_EQ(WriteSpeakerModelTo(&model, out.data(), out.size(), &written), kSpeakerModelOk);
  EXPECT_EQ(written, 28u);
  EXPECT_EQ(out, golden);
}

TEST(SpeakerModelTest, ReadsActivationsInPlaceAtByte32) {
  AlignedBytes bytes(ModelRecord(ModelFields()).ToBytes());
  ReadBuffer buffer = bytes.Reader();
  MemoryArena none;
  // With no capacity in the arena the read can succeed only by pointing into the input.
  InitBufferArena(&none, nullptr, 0);
  DeepVerifierSpeakerModel model{};
  int ok = 0;
  ASSERT_EQ(ReadDeepVerifierSpeakerModel(&buffer, &model, &ok, &none), &model);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(model.verifier_id, kVerifierId);
  EXPECT_EQ(model.magnitude, 4);
  EXPECT_EQ(model.train_count, 3);
  EXPECT_EQ(model.activations_size, 3);
  // The address proves that the array was not copied; such a model is valid no longer than the
  // bytes are.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(model.activations), bytes.data() + 32);
  EXPECT_EQ(model.dvector_type, kDvectorLast);
  // The whole record was consumed, trailing dvector_type included.
  EXPECT_EQ(buffer.pos, 42u);
}

TEST(SpeakerModelTest, NewModelsStartUntrained) {
  Speakers speakers(Verifier(kDvectorLast, 77), 5, 2);
  ASSERT_NE(speakers.state(), nullptr);
  DeepVerifierSpeakerModel* m = speakers.model(1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->verifier_id, 77);
  EXPECT_EQ(m->dvector_type, kDvectorLast);
  EXPECT_EQ(m->activations_size, 5);
  EXPECT_EQ(m->train_count, 0);
  EXPECT_EQ(m->magnitude, 1);
  // Looks at 8 values for a size of 5, so the padding is covered as well.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m->activations[i], 0);

  // Dirties the count, the magnitude and the activations, so the checks after the reset are not
  // met by values left from the allocation.
  speakers.Enrol(1, {5, 6, 7, 8, 9});
  EXPECT_EQ(m->train_count, 1);
  ResetDeepVerifierSpeakerModel(m);
  EXPECT_EQ(m->train_count, 0);
  EXPECT_EQ(m->magnitude, 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m->activations[i], 0);
  EXPECT_EQ(m->verifier_id, 77);
  EXPECT_EQ(m->dvector_type, kDvectorLast);
  EXPECT_EQ(m->activations_size, 5);
}

TEST(SpeakerModelTest, WrittenModelsReadBackEqual) {
  Speakers from(Verifier(), 11, 2);
  Speakers to(Verifier(), 11, 1);
  from.Enrol(0, {10, -20, 30, -40, 50, -60, 70, -80, 90, -100, 110});
  // The trained model goes first, so on the second pass the untrained one has to replace real
  // activations with zeros in the same target.
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);  // model 1 is untrained: magnitude 1, zero activations
    const Bytes bytes = Serialize(from.model(i));
    const Bytes copy = bytes;
    StderrCapture capture;
    EXPECT_EQ(IsSpeakerModelBytesCompatible(to.data(), 11, bytes.data(), bytes.size()), 1);
    ASSERT_EQ(SetSpeakerModelFromBytes(to.data(), bytes.data(), bytes.size(), to.model(0)),
              kSpeakerModelOk);
    // Accepted bytes must print nothing, neither in the test nor in the replacement.
    EXPECT_EQ(capture.Take(), "");
    EXPECT_EQ(bytes, copy);
    const DeepVerifierSpeakerModel* a = from.model(i);
    const DeepVerifierSpeakerModel* b = to.model(0);
    EXPECT_EQ(b->verifier_id, a->verifier_id);
    EXPECT_EQ(b->magnitude, a->magnitude);
    EXPECT_EQ(b->train_count, a->train_count);
    EXPECT_EQ(b->activations_size, a->activations_size);
    EXPECT_EQ(b->dvector_type, a->dvector_type);
    EXPECT_NE(b->activations, a->activations);  // its own copy
    // 11 activations pad to 16, so the comparison takes in the 5 padding bytes.
    EXPECT_EQ(std::memcmp(b->activations, a->activations, 16), 0);
    EXPECT_EQ(Serialize(b), bytes);
  }
}

TEST(SpeakerModelTest, PaddingBytesOfTheInputAreNotTaken) {
  // A genuine model whose padding bytes are not zero: accepted, and the
  // model's own padding stays zero.
  Bytes bytes = ModelRecord(ModelFields()).ToBytes();
  // The activations start at byte 32 and three are in use, which leaves bytes 35 to 39 as padding.
  for (size_t i = 35; i < 40; ++i) bytes[i] = 0x55;
  Speakers to(Verifier(), 3, 1);
  ASSERT_EQ(SetSpeakerModelFromBytes(to.data(), bytes.data(), bytes.size(), to.model(0)),
            kSpeakerModelOk);
  const int8_t* a = to.model(0)->activations;
  EXPECT_EQ(std::vector<int8_t>(a, a + 8), (std::vector<int8_t>{1, -2, 3, 0, 0, 0, 0, 0}));
  // Written out again, the model has zero padding, so it does not reproduce the altered input but
  // the regular form.
  EXPECT_EQ(Serialize(to.model(0)), ModelRecord(ModelFields()).ToBytes());
}

TEST(SpeakerModelTest, RefusalsLeaveModelAndBytesUntouched) {
  // Takes the consistent default model, lets `edit` change it, and returns the bytes. The lambdas
  // passed in capture nothing, which is what allows them to convert to a plain function pointer.
  auto with = [](void (*edit)(ModelFields*)) {
    ModelFields m;
    edit(&m);
    return ModelRecord(m).ToBytes();
  };
  const Bytes good = ModelRecord(ModelFields()).ToBytes();
  // The repeated size has the same value 3 and the field count is raised from 7 to 8 to match, so
  // the repetition itself is what gets refused. Otherwise a size could change after the array was
  // measured by it.
  Bytes resent_size = good;  // activations_size sent again after the activations
  resent_size[0] = 8;
  resent_size.insert(resent_size.end(), {4, 3, 0, 0, 0});
  Bytes wrong_version = good;
  // Byte 1 is the low byte of the version, which thereby becomes 1.
  wrong_version[1] = 1;
  // Ids 1-4 and 6, then an absent activations field.
  const Bytes no_activations = Record()
                                   .Header(0)
                                   .I64(1, kVerifierId)
                                   .I16(2, 4)
                                   .I32(3, 3)
                                   .I32(4, 3)
                                   .U8(6, kDvectorLast)
                                   .ToBytes();
  const Bytes blob_first = Record()
                               .Header(0)
                               .PaddedInt8Array(5, {1, -2, 3}, 8)
                               .I64(1, kVerifierId)
                               .I16(2, 4)
                               .I32(3, 3)
                               .I32(4, 3)
                               .ToBytes();
  // Each case pairs its bytes with the exact text expected on standard error, so a refusal for
  // some other reason fails the test. "Other size" adapts the magnitude to 5, the rounded root of
  // 30, to leave the size as the single mismatch. "Truncated" loses the value at byte 41, or 0x29;
  // "padding cut" keeps all three activations but ends at 36 where the padding runs to 40.
  const struct {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"other verifier", with([](ModelFields* m) { m->verifier_id = 5; }),
       "Speaker model of verifier 5, dvector_type 2 and 3 activations does not fit verifier "
       "72623859790382856, dvector_type 2 and 3 activations.\n"},
      {"other d-vector type", with([](ModelFields* m) { m->dvector_type = kDvectorAverage; }),
       "Speaker model of verifier 72623859790382856, dvector_type 0 and 3 activations does not "
       "fit verifier 72623859790382856, dvector_type 2 and 3 activations.\n"},
      {"other size", with([](ModelFields* m) { m->activations = {1, -2, 3, 4}; m->magnitude = 5; }),
       "Speaker model of verifier 72623859790382856, dvector_type 2 and 4 activations does not "
       "fit verifier 72623859790382856, dvector_type 2 and 3 activations.\n"},
      {"small magnitude", with([](ModelFields* m) { m->magnitude = 1; }),
       "Speaker model magnitude 1 differs from 4, that of its activations.\n"},
      {"negative magnitude", with([](ModelFields* m) { m->magnitude = -4; }),
       "Speaker model magnitude -4 differs from 4, that of its activations.\n"},
      {"large magnitude", with([](ModelFields* m) { m->magnitude = 5; }),
       "Speaker model magnitude 5 differs from 4, that of its activations.\n"},
      {"negative train count", with([](ModelFields* m) { m->train_count = -1; }),
       "Speaker model train_count -1 is negative.\n"},
      {"size sent again", resent_size,
       "activations_size was set again after activations was read.\n"},
      {"activations missing", no_activations,
       "activations has not been set in DeepVerifierSpeakerModel.\n"},
      {"activations before their size", blob_first,
       "activations_size has not been set yet, and it is a dependency for activations.\n"},
      {"wrong version", wrong_version, "Invalid version number for DeepVerifierSpeakerModel.\n"},
      {"truncated", osvi_testing::Prefix(good, 41),
       "read failed &tmp buffer.size 41 length 1 pos 41\n"
       "Failed to read DeepVerifierSpeakerModel.dvector_type at 0x29\n"},
      {"padding cut", osvi_testing::Prefix(good, 36),
       "Padding on DeepVerifierSpeakerModel.activations is over the end of the source.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Speakers speakers(Verifier(), 3, 1);
    // The model starts with an enrolment of its own, so that a partial overwrite or a reset would
    // be noticed.
    speakers.Enrol(0, {7, 8, -9});
    const Bytes before = Serialize(speakers.model(0));
    AlignedBytes input(c.bytes);  // exactly as long as the bytes
    {
      // The block ends this capture before the next one begins.
      StderrCapture capture;
      EXPECT_EQ(IsSpeakerModelBytesCompatible(speakers.data(), 3, input.data(), input.size()), 0);
      EXPECT_EQ(capture.Take(), c.message);
    }
    StderrCapture capture;
    // Checking and replacing share one reader, so the same bytes give the same message from both.
    EXPECT_EQ(SetSpeakerModelFromBytes(speakers.data(), input.data(), input.size(),
                                       speakers.model(0)),
              kSpeakerModelRejected);
    EXPECT_EQ(capture.Take(), c.message);
    EXPECT_EQ(Serialize(speakers.model(0)), before);
    // The reader works in place, so the input is compared afterwards to show it was not written
    // to.
    EXPECT_EQ(Bytes(input.data(), input.data() + input.size()), c.bytes);
  }
}

TEST(SpeakerModelTest, CompatibilityNeedsAVerifierAndAUsableLength) {
  const Bytes good = ModelRecord(ModelFields()).ToBytes();
  const DeepVerifierData data = Verifier();
  EXPECT_EQ(IsSpeakerModelBytesCompatible(&data, 3, good.data(), good.size()), 1);
  // Null data are refused before anything is read.
  EXPECT_EQ(IsSpeakerModelBytesCompatible(nullptr, 3, good.data(), good.size()), 0);
  StderrCapture capture;
  // The length is refused on its own account, before the three activations in the record are
  // compared with it; hence the message about the range and not about a mismatch.
  EXPECT_EQ(IsSpeakerModelBytesCompatible(&data, kMaxDvectorDimension + 1, good.data(),
                                          good.size()),
            0);
  EXPECT_EQ(capture.Take(), "Speaker d-vector of 32768 values is outside 0..32767.\n");
}

// Stored speaker models come back from applications as bytes: every strict
// prefix of a genuine model and every change of one of its bytes is either
// refused, leaving the model exactly as it was, or accepted as a model that
// then scores, adapts and writes out like any other (the sanitizer build
// watches the reads and the arithmetic).
class SpeakerModelSweepTest : public testing::Test {
 protected:
  // from_ is declared ahead of genuine_ and already built when this body runs. The result has 34 +
  // 16 = 50 bytes.
  SpeakerModelSweepTest() {
    from_.Enrol(0, {10, -20, 30, -40, 50, -60, 70, -80, 90, -100, 110});
    genuine_ = Serialize(from_.model(0));
  }

  // Offers the bytes to a recognizer's model that holds an earlier
  // enrolment; returns whether they were taken.
  bool Offer(const Bytes& bytes) {
    // Everything is built anew for each offer, so an accepted model cannot influence the next one.
    Speakers to(Verifier(), kLength, 2);
    to.Enrol(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    const Bytes before = Serialize(to.model(0));
    AlignedBytes input(bytes);  // exactly as long as the bytes
    const int compatible =
        IsSpeakerModelBytesCompatible(to.data(), kLength, input.data(), input.size());
    const int32_t code =
        SetSpeakerModelFromBytes(to.data(), input.data(), input.size(), to.model(0));
    EXPECT_EQ(Bytes(input.data(), input.data() + input.size()), bytes);
    // A refusal must be unanimous: the test-only function answers 0 and the model still serialises
    // to its earlier bytes.
    if (code != kSpeakerModelOk) {
      EXPECT_EQ(code, kSpeakerModelRejected);
      EXPECT_EQ(compatible, 0);
      EXPECT_EQ(Serialize(to.model(0)), before);
      return false;
    }
    EXPECT_EQ(compatible, 1);
    // The accepted model scores an utterance, adapts to it and writes out
    // bytes that are accepted again.
    ResetDeepVerifierState(to.state());
    std::vector<uint16_t> output;
    for (int8_t v : {3, -3, 30, -40, 50, -60, 70, -80, 90, -100, 110}) {
      // The same widening as in Speakers::Enrol, here done by hand because the accepted model must
      // be scored before it is updated.
      output.push_back(static_cast<uint16_t>(static_cast<int16_t>(v)));
    }
    AccumulateDvector(output.data(), to.data(), to.state());
    ScoreSpeakerDvectors(to.data(), to.models(), to.state());
    const float score = to.state()->verifier_result.speaker_scores[0];
    // Holds for altered models too. Setting the top byte of train_count to 0x7F, for instance,
    // gives the large but valid count 2130706433, while 0x80 makes it negative and is refused.
    EXPECT_GE(score, 0.0f);
    EXPECT_LE(score, 1.0f);
    float settled = -1.0f;
    UpdateSpeakerDvector(to.data(), to.state(), to.model(0), &settled);
    // The start value -1 makes sure the update has set it.
    EXPECT_GT(settled, 0.0f);
    // Closes the circle: after averaging, the magnitude must again be that of the new activations,
    // or the model could not be stored and loaded.
    const Bytes written = Serialize(to.model(0));
    EXPECT_EQ(IsSpeakerModelBytesCompatible(to.data(), kLength, written.data(), written.size()),
              1);
    return true;
  }

  static constexpr int32_t kLength = 11;
  Speakers from_{Verifier(), kLength, 1};
  Bytes genuine_;
};

TEST_F(SpeakerModelSweepTest, TheGenuineModelIsTaken) {
  StderrCapture capture;
  EXPECT_TRUE(Offer(genuine_));
  EXPECT_EQ(capture.Take(), "");
}

TEST_F(SpeakerModelSweepTest, EveryStrictPrefixIsRefused) {
  StderrCapture capture;
  // Starts with the empty input and stops one byte before the full 50.
  for (size_t n = 0; n < genuine_.size(); ++n) {
    EXPECT_FALSE(Offer(osvi_testing::Prefix(genuine_, n))) << n << " bytes";
    // A refusal must also leave a message, whatever field the cut falls in.
    EXPECT_NE(capture.Take(), "") << n << " bytes";
  }
}

// Covers 50 * 255 = 12750 altered models. Whether a given change is accepted is not laid down; the
// test requires just that the outcome is one of the two that Offer allows.
TEST_F(SpeakerModelSweepTest, EverySingleByteChangeIsRefusedOrUsable) {
  StderrCapture capture;
  int taken = 0;
  // 50 bytes: all 255 other values of every one of them.
  for (const osvi_testing::ByteChange& change :
       osvi_testing::SingleByteChanges(genuine_, 50 * 255, 41)) {
    const bool used = Offer(osvi_testing::WithByteChange(genuine_, change));
    const std::string errors = capture.Take();
    if (used) {
      // Some changes have to be accepted: the 5 padding bytes after the 11 activations, 43 to 47,
      // may hold any value. A count of zero would mean the accepting half of Offer was never
      // exercised.
      ++taken;
    } else {
      ASSERT_NE(errors, "") << osvi_testing::Describe(change);
    }
    // Also sees failures of the checks inside Offer, which do not stop the loop themselves. The
    // first one names its change and ends the test, so that one fault is not reported thousands of
    // times.
    if (HasFailure()) {
      ADD_FAILURE() << osvi_testing::Describe(change);
      return;
    }
  }
  // Changes of the padding, of an untrained model's fields and the like.
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace osvi
