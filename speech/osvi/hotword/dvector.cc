#include "speech/osvi/hotword/dvector.h"

#include <cstring>

#include "speech/osvi/math/integer_sqrt.h"
#include "speech/osvi/nn/dot_product.h"

namespace osvi {
namespace {

// A network output of the speaker net: an int8 value held as the bit
// pattern of an int16.
inline int16_t OutputValue(uint16_t bits) { return static_cast<int16_t>(bits); }

// 1 - 1 / (train_count + 1): how settled a model is.
float TrainingScore(int32_t train_count) {
  if (train_count <= 0) return 0.0f;
  return 1.0f - 1.0f / static_cast<float>(static_cast<int64_t>(train_count) + 1);
}

// Q8 similarity of the d-vector to one trained model: the dot product over
// the product of the magnitudes, capped at 1.0. 64-bit so that long vectors
// cannot overflow; a non-positive denominator scores 0 (a model's magnitude
// is checked when it is read, so that only guards arithmetic).
uint32_t ModelScore(const DeepVerifierSpeakerModel* model, const int8_t* dvector,
                    int32_t dimension, uint32_t dvector_root) {
  const int32_t dot = Int8DotProduct(model->activations, dvector, dimension);
  const int64_t c = static_cast<int64_t>(dot > 0 ? dot : 0) * 256;
  const int64_t f = static_cast<int64_t>(dvector_root) * model->magnitude;
  if (f <= 0) return 0;
  if (f * 256 < c) return 256;
  return static_cast<uint32_t>(static_cast<uint64_t>(c) / static_cast<uint64_t>(f));
}

}  // namespace

void AccumulateDvector(const uint16_t* output, const DeepVerifierData* data,
                       DeepVerifierState* state) {
  int16_t* sum = state->activations_sum;
  const int32_t n = state->activations_dimension;
  switch (data->dvector_type) {
    case kDvectorAverage:
      for (int32_t i = 0; i < n; ++i) {
        sum[i] = static_cast<int16_t>(static_cast<uint16_t>(sum[i] + OutputValue(output[i])));
      }
      break;
    case kDvectorMaximum:
      for (int32_t i = 0; i < n; ++i) {
        const int16_t v = OutputValue(output[i]);
        if (v > sum[i]) sum[i] = v;
      }
      break;
    case kDvectorLast:
      for (int32_t i = 0; i < n; ++i) sum[i] = OutputValue(output[i]);
      break;
    default:
      break;  // refused when the data are built
  }
  ++state->num_frames;
}

const int8_t* FinalizeDvector(int32_t dvector_type, DeepVerifierState* state) {
  int8_t* out = state->activations_work_buffer;
  const int32_t frames = state->num_frames;
  if (frames == 0) return out;
  const uint32_t padded = Int8DotGroupLength(state->activations_dimension);
  for (uint32_t i = 0; i < padded; ++i) {
    const int32_t value =
        dvector_type == kDvectorAverage ? state->activations_sum[i] / frames
                                        : state->activations_sum[i];
    out[i] = static_cast<int8_t>(static_cast<uint8_t>(value & 0xFF));
  }
  return out;
}

void ScoreSpeakerDvectors(const DeepVerifierData* data,
                          DeepVerifierSpeakerModel* const* models, DeepVerifierState* state) {
  DeepVerifierResult& result = state->verifier_result;
  if (state->num_frames == 0 || state->speakers_size == 0) return;
  const int32_t dimension = state->activations_dimension;
  const int8_t* dvector = FinalizeDvector(data->dvector_type, state);
  const uint32_t root =
      Sqrt32(static_cast<uint32_t>(Int8DotProduct(dvector, dvector, dimension)));
  uint32_t best = 0;
  for (int32_t i = 0; i < state->speakers_size; ++i) {
    const DeepVerifierSpeakerModel* model = models[i];
    if (model->train_count <= 0 || model->activations_size != dimension) {
      result.speaker_scores[i] = 0.0f;
      continue;
    }
    const uint32_t g = ModelScore(model, dvector, dimension, root);
    result.speaker_scores[i] = static_cast<float>(g / 256.0);
    if (g >= best) result.best_speaker = i;  // a later equal score wins
    if (g > best) best = g;
  }
  result.speaker_detected = best >= data->threshold;
  result.should_adapt = best >= data->adaptation_threshold;
  result.authenticated = best >= data->authentication_threshold;
}

void UpdateSpeakerDvector(const DeepVerifierData* data, DeepVerifierState* state,
                          DeepVerifierSpeakerModel* model, float* score) {
  if (state->num_frames == 0) {
    *score = TrainingScore(model->train_count);
    return;
  }
  const int8_t* dvector = FinalizeDvector(data->dvector_type, state);
  const uint32_t padded = Int8DotGroupLength(model->activations_size);
  const int32_t n = model->train_count;
  if (n <= 0) {
    if (padded > 0) std::memcpy(model->activations, dvector, padded);
    model->train_count = 1;
  } else {
    // The running mean in 64 bits: n comes from stored bytes and may be
    // anything up to INT32_MAX.
    const int64_t weight = n;
    for (uint32_t i = 0; i < padded; ++i) {
      const int64_t mean = (dvector[i] + weight * model->activations[i]) / (weight + 1);
      model->activations[i] = static_cast<int8_t>(mean);
    }
    model->train_count = n < INT32_MAX ? n + 1 : INT32_MAX;
  }
  model->magnitude = SpeakerActivationsMagnitude(model->activations, model->activations_size);
  *score = TrainingScore(model->train_count);
}

}  // namespace osvi
