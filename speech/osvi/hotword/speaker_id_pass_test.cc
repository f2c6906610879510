#include "speech/osvi/hotword/speaker_id_pass.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/math/circular_buffer.h"
#include "speech/osvi/frontend/feature_history.h"
#include "speech/osvi/frontend/testing/frontend_test_util.h"
#include "speech/osvi/hotword/dvector.h"
#include "speech/osvi/nn/testing/kernel_paths_test_util.h"
#include "speech/osvi/nn/testing/test_network.h"

namespace osvi {
namespace {

using osvi_nn_testing::AvailableKernelSets;
using osvi_nn_testing::ScopedKernelSet;

constexpr int32_t kChannels = 4;
constexpr int32_t kWindowFrames = 2;  // left context 1, right context 0
constexpr int32_t kInputs = 12;       // the window's 8 values and 4 more the stacker never writes

// Output k = channel k of the window's two frames, summed, clamped to int8
// (linear layers of scale 1, clipped int8 outputs). The first layer also
// weighs the 4 inputs past the window by 1, so stale values there would
// show in every output.
osvi_nn_testing::TestNetwork SpeakerNetwork() {
  osvi_nn_testing::TestLayer first;
  first.input_dimension = kInputs;
  first.output_dimension = kChannels;
  first.weights_stride = kInputs;
  first.activation_type = 1;
  first.weights.assign(static_cast<size_t>(kChannels * kInputs), 0);
  first.biases.assign(kChannels, 0);
  osvi_nn_testing::TestLayer second = first;
  second.input_dimension = kChannels;
  second.weights_stride = 8;
  second.weights.assign(static_cast<size_t>(kChannels * 8), 0);
  for (int32_t k = 0; k < kChannels; ++k) {
    int8_t* row = &first.weights[static_cast<size_t>(k * kInputs)];
    row[k] = 1;
    row[kChannels + k] = 1;
    for (int32_t extra = 8; extra < kInputs; ++extra) row[extra] = 1;
    second.weights[static_cast<size_t>(k * 8 + k)] = 1;
  }
  osvi_nn_testing::TestNetwork net;
  net.layers = {first, second};
  net.output_function = 2;
  return net;
}

// Feature of frame f, channel k.
int16_t Feature(int32_t f, int32_t k) { return static_cast<int16_t>(10 * f + k); }

class SpeakerIdPassTest : public ::testing::Test {
 protected:
  void Build(int32_t dvector_type, int32_t num_models) {
    network_.reset(new osvi_nn_testing::BuiltNetwork(SpeakerNetwork(), 1, 1, 0));
    ASSERT_NE(network_->state(), nullptr) << network_->errors();
    nn_data_ = network_->data();
    nn_state_ = network_->state();

    FrontendConfig frontend_config = osvi_testing::DefaultFrontendConfig();
    frontend_config.filterbank_config.channels = kChannels;
    frontend_config.OBSOLETE_stacker_step = 1;
    // Windows of 2 frames, 1 apart, the pass starting 2 windows back.
    FrontendToNNInputStackerConfig stacker_config{1, 0, 1, 2, 3};
    stacker_data_ = PopulateFrontendToNNInputData(&stacker_config, &frontend_config,
                                                  &nn_data_->layers[0].patch, nullptr,
                                                  arena_.get());
    ASSERT_NE(stacker_data_, nullptr);
    const FrontendToNNInputData* stackers[] = {stacker_data_};
    int32_t left = 0, right = 0;
    ComputeStackerContexts(stackers, 1, &left, &right);
    ASSERT_EQ(left, 3);
    ASSERT_EQ(right, 0);
    const FrontendParams params = {16000};
    frontend_data_ =
        PopulateFrontendData(&frontend_config, &params, left, right, nullptr, arena_.get());
    ASSERT_NE(frontend_data_, nullptr);
    frontend_state_ = AllocFrontendState(4, frontend_data_, nullptr, arena_.get());
    ASSERT_NE(frontend_state_, nullptr);

    verifier_data_.verifier_id = 3;
    verifier_data_.dvector_type = dvector_type;
    verifier_data_.threshold = 200;
    verifier_data_.adaptation_threshold = 250;
    verifier_data_.authentication_threshold = 256;
    if (num_models > 0) {
      verifier_state_ = AllocDeepVerifierState(&verifier_data_, kChannels, num_models, arena_.get());
      ASSERT_NE(verifier_state_, nullptr);
      for (int32_t i = 0; i < num_models; ++i) {
        models_.push_back(AllocDeepVerifierSpeakerModel(&verifier_data_, verifier_state_,
                                                        arena_.get()));
      }
    }
    stage_ = SpeakerIdStage{&verifier_data_, nn_data_, stacker_data_, nn_state_, verifier_state_,
                            models_.data()};
    // Frames 0 .. 5 in the history, the first two consumed: the front end's
    // current frame (3 frames after the read position) is frame 5.
    for (int32_t f = 0; f < 6; ++f) {
      int16_t frame[kChannels];
      for (int32_t k = 0; k < kChannels; ++k) frame[k] = Feature(f, k);
      CircularBufferWrite(frontend_state_->stacker_cb, frame, kChannels);
    }
    FrontendAdvance(frontend_data_, frontend_state_);
    FrontendAdvance(frontend_data_, frontend_state_);
    // The shared input holds another network's leftovers.
    nn_input_.assign(64, 0x3333);
  }

  const DeepVerifierResult* Pass(int32_t back) {
    return RunSpeakerIdStage(&stage_, frontend_data_, frontend_state_, nn_input_.data(), back);
  }
  std::vector<int16_t> Sums() const {
    return std::vector<int16_t>(verifier_state_->activations_sum,
                                verifier_state_->activations_sum + kChannels);
  }

  osvi_testing::ScopedArena arena_;
  std::unique_ptr<osvi_nn_testing::BuiltNetwork> network_;
  NeuralNetData* nn_data_ = nullptr;
  FrontendToNNInputData* stacker_data_ = nullptr;
  FrontendData* frontend_data_ = nullptr;
  FrontendState* frontend_state_ = nullptr;
  NeuralNetState* nn_state_ = nullptr;
  DeepVerifierData verifier_data_{};
  DeepVerifierState* verifier_state_ = nullptr;
  std::vector<DeepVerifierSpeakerModel*> models_;
  SpeakerIdStage stage_{};
  std::vector<int16_t> nn_input_;
};

TEST_F(SpeakerIdPassTest, AccumulatesEveryWindowOfTheUtterance) {
  for (int set : AvailableKernelSets()) {
    ScopedKernelSet kernels(set);
    Build(kDvectorAverage, 2);
    // Windows: frames 2-3, 3-4, 4-5; output k = 20a + 10 + 2k for frames a, a + 1.
    const DeepVerifierResult* result = Pass(0);
    ASSERT_EQ(result, &verifier_state_->verifier_result);
    EXPECT_EQ(verifier_state_->num_frames, 3);
    EXPECT_EQ(Sums(), (std::vector<int16_t>{210, 216, 222, 228}));
    // No model is trained yet.
    EXPECT_EQ(result->best_speaker, -1);
    EXPECT_EQ(result->speaker_scores[0], 0.0f);
    // The input beyond what the network reads was left alone; what it reads
    // past the window is zero.
    for (int32_t i = 8; i < kInputs; ++i) EXPECT_EQ(nn_input_[static_cast<size_t>(i)], 0) << i;
    EXPECT_EQ(nn_input_[kInputs], 0x3333);
  }
}

TEST_F(SpeakerIdPassTest, MovesBackByTheGivenFrames) {
  Build(kDvectorMaximum, 1);
  // Frames 1-2, 2-3, 3-4: the largest output is the last window's.
  Pass(1);
  EXPECT_EQ(Sums(), (std::vector<int16_t>{70, 72, 74, 76}));
  // A second pass starts afresh.
  Pass(0);
  EXPECT_EQ(Sums(), (std::vector<int16_t>{90, 92, 94, 96}));
  EXPECT_EQ(verifier_state_->num_frames, 3);
}

TEST_F(SpeakerIdPassTest, ScoresTheEnrolledSpeakers) {
  Build(kDvectorAverage, 2);
  // Adaptation enrols model 0 on the utterance one frame earlier.
  float score = -1.0f;
  AdaptSpeakerIdStage(&stage_, frontend_data_, frontend_state_, nn_input_.data(), 0, &score);
  EXPECT_EQ(score, 0.5f);
  const int8_t* a = models_[0]->activations;
  EXPECT_EQ(std::vector<int8_t>(a, a + kChannels), (std::vector<int8_t>{50, 52, 54, 56}));
  Pass(0);
  UpdateSpeakerDvector(&verifier_data_, verifier_state_, models_[1], &score);
  const int8_t* b = models_[1]->activations;
  EXPECT_EQ(std::vector<int8_t>(b, b + kChannels), (std::vector<int8_t>{70, 72, 74, 76}));

  // Model 0 becomes a voice pointing elsewhere.
  const int8_t other[kChannels] = {70, -72, 74, -76};
  for (int32_t k = 0; k < kChannels; ++k) models_[0]->activations[k] = other[k];
  models_[0]->magnitude = SpeakerActivationsMagnitude(other, kChannels);

  const DeepVerifierResult* result = Pass(0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->best_speaker, 1);
  EXPECT_EQ(result->speaker_scores[0], 0.0f);
  EXPECT_EQ(result->speaker_scores[1], 1.0f);
  EXPECT_EQ(result->speaker_detected, 1);
  EXPECT_EQ(result->should_adapt, 1);
  EXPECT_EQ(result->authenticated, 1);
}

TEST_F(SpeakerIdPassTest, DoesNothingWithoutSpeakerModels) {
  Build(kDvectorAverage, 0);
  EXPECT_EQ(Pass(0), nullptr);
  float score = -1.0f;
  AdaptSpeakerIdStage(&stage_, frontend_data_, frontend_state_, nn_input_.data(), 0, &score);
  EXPECT_EQ(score, 0.0f);
  EXPECT_EQ(nn_input_[0], 0x3333);  // no window was copied
}

}  // namespace
}  // namespace osvi
