// One step (one frame of one batch entry, every stage on one shard) of the
// engine's recurrent and convolution layers at speech sizes, float and
// uint8, beside the float DNN step of the same input and output widths,
// which every ratio of the closing summary divides by (measured in the same
// run). Layers come from the factory registries, so a device with NEON
// runs the NEON build; native runs take the plain build.
//
// Sizes: recurrent layers of 128, 256 and 512 units (inputs = outputs);
// convolutions over 40 x 24 = 960 inputs (24 frames of 40 bands):
// "c40": windows of 40 values (one frame) at 918 positions, 8 filters,
// pooled by 3 (2448 outputs); "c120": windows of 120 values at 840
// positions, 16 filters, pooled by 8 (1680 outputs).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/lcg.h"
#include "speech/qel/engines/net/impl/aligned_floats.h"
#include "speech/qel/engines/net/impl/testing/dnn_test_records.h"
#include "speech/qel/engines/net/impl/layer_factory.h"
#include "speech/qel/engines/net/impl/layer_factory_registration.h"
#include "speech/qel/engines/net/impl/testing/recurrent_convolution_test_records.h"
#include "speech/qel/engines/net/impl/testing/uint8_test_records.h"

namespace {

using qel_testing::RandomFloats;

struct ConvolutionSize {
  const char* name;
  int32_t filter_dimension, n_filters, n_convolutions, pooling_dimension;
};
constexpr int32_t kConvolutionInputs = 40 * 24;
const ConvolutionSize kConvolutions[] = {{"c40", 40, 8, 918, 3}, {"c120", 120, 16, 840, 8}};

// A layer with its record, its input and (recurrent) its state.
struct Step {
  std::unique_ptr<qel::DnnLayerConfig> dnn;
  std::unique_ptr<qel::RecurrentLayerConfig> recurrent;
  std::unique_ptr<qel::ConvolutionLayerConfig> convolution;
  std::unique_ptr<qel::Layer> layer;
  qel::AlignedFloats state;
  std::vector<float> input;

  void Run() {
    const int32_t active[1] = {1};
    for (int32_t stage = 0; stage < layer->NumStages(); ++stage) {
      layer->ComputeStage(stage, 1, active, 0, 1, 0, nullptr);
    }
  }
};

template <class Config>
std::unique_ptr<qel::Layer> FromRegistry(const Config& config) {
  return qel::CreateLayerFromRegistry(qel::LayerFactoriesOf<Config>(), config, 1, {}, 3, 1, 0);
}

void Finish(Step* step, benchmark::State& state) {
  if (step->layer == nullptr) {
    state.SkipWithError("the layer was refused");
    return;
  }
  if (step->layer->HasState()) {
    step->state.Allocate(step->layer->StateSize() / 4);
    step->layer->SetState(step->state.data());
  }
  osvi_testing::Lcg lcg(7);
  step->input = RandomFloats(step->layer->n_inputs(), -1.0f, 1.0f, lcg);
  step->layer->AddInput(step->input.data(), 0);
}

void Measure(Step* step, benchmark::State& state, int64_t multiply_adds) {
  Finish(step, state);
  if (step->layer == nullptr) return;
  step->Run();  // a first step, so that the state is not all zero
  for (auto _ : state) {
    step->Run();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * multiply_adds);
}

void BM_Dnn(benchmark::State& state) {
  const int32_t n_in = static_cast<int32_t>(state.range(0));
  const int32_t n_out = static_cast<int32_t>(state.range(1));
  const bool uint8 = state.range(2) != 0;
  osvi_testing::Lcg lcg(1);
  Step step;
  qel_testing::DnnRecordRecipe recipe;
  if (uint8) {
    recipe = qel_testing::RandomUint8Recipe(n_in, n_out, 1, qel::LINEAR, lcg);
  } else {
    recipe.n_inputs = n_in;
    recipe.n_outputs = n_out;
    recipe.biases = RandomFloats(n_out, -0.5f, 0.5f, lcg);
    recipe.weights = {{0, RandomFloats(size_t(n_in) * n_out, -0.05f, 0.05f, lcg), 1}};
  }
  step.dnn = qel_testing::ReadDnnRecord(recipe);
  step.layer = FromRegistry(*step.dnn);
  Measure(&step, state, int64_t{n_in} * n_out);
}

void BM_Recurrent(benchmark::State& state) {
  const int32_t units = static_cast<int32_t>(state.range(0));
  const bool uint8 = state.range(1) != 0;
  osvi_testing::Lcg lcg(2);
  Step step;
  step.recurrent = qel_testing::ReadRecurrentRecord(
      qel_testing::RandomRecurrentRecipe({units, units, qel::LINEAR, uint8, 1, 1}, lcg));
  step.layer = FromRegistry(*step.recurrent);
  Measure(&step, state, 2 * int64_t{units} * units);
}

void BM_Convolution(benchmark::State& state) {
  const ConvolutionSize& size = kConvolutions[state.range(0)];
  const bool uint8 = state.range(1) != 0;
  osvi_testing::Lcg lcg(3);
  Step step;
  step.convolution = qel_testing::ReadConvolutionRecord(qel_testing::RandomConvolutionRecipe(
      {kConvolutionInputs, size.filter_dimension, size.n_filters, size.n_convolutions,
       size.pooling_dimension, uint8, 1},
      lcg));
  step.layer = FromRegistry(*step.convolution);
  Measure(&step, state,
          int64_t{size.n_convolutions} * size.filter_dimension * size.n_filters);
}

int32_t ConvolutionOutputs(const ConvolutionSize& s) {
  return s.n_convolutions / s.pooling_dimension * s.n_filters;
}

void Register() {
  for (int64_t units : {128, 256, 512}) {
    for (int64_t uint8 : {0, 1}) {
      benchmark::RegisterBenchmark("BM_Dnn", BM_Dnn)->Args({units, units, uint8});
      benchmark::RegisterBenchmark("BM_Recurrent", BM_Recurrent)->Args({units, uint8});
    }
  }
  for (int64_t c = 0; c < 2; ++c) {
    for (int64_t uint8 : {0, 1}) {
      benchmark::RegisterBenchmark("BM_Dnn", BM_Dnn)
          ->Args({kConvolutionInputs, ConvolutionOutputs(kConvolutions[c]), uint8});
      benchmark::RegisterBenchmark("BM_Convolution", BM_Convolution)->Args({c, uint8});
    }
  }
}

// Keeps each run's CPU time per iteration by name for the summary (on a
// loaded machine less noisy than the real time; one thread either way).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

void PrintRatio(const SummaryReporter& r, const std::string& label, const std::string& layer,
                const std::string& dnn) {
  const auto a = r.times.find(layer);
  const auto b = r.times.find(dnn);
  if (a == r.times.end() || b == r.times.end()) return;
  std::printf("%-34s %10.2f us  float DNN %10.2f us  ratio %6.2f\n", label.c_str(),
              a->second / 1e3, b->second / 1e3, a->second / b->second);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qel::LayerFactoriesRegistered()) return 1;
  Register();
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOne step against the float DNN step of the same widths (CPU time):\n");
  for (int units : {128, 256, 512}) {
    const std::string u = std::to_string(units);
    const std::string dnn = "BM_Dnn/" + u + "/" + u + "/0";
    PrintRatio(reporter, "recurrent " + u + " float", "BM_Recurrent/" + u + "/0", dnn);
    PrintRatio(reporter, "recurrent " + u + " uint8", "BM_Recurrent/" + u + "/1", dnn);
    PrintRatio(reporter, "dnn " + u + " uint8", "BM_Dnn/" + u + "/" + u + "/1", dnn);
  }
  for (int c = 0; c < 2; ++c) {
    const std::string outputs = std::to_string(ConvolutionOutputs(kConvolutions[c]));
    const std::string dnn = "BM_Dnn/960/" + outputs + "/0";
    const std::string name = std::string("convolution ") + kConvolutions[c].name;
    const std::string id = "BM_Convolution/" + std::to_string(c);
    PrintRatio(reporter, name + " float", id + "/0", dnn);
    PrintRatio(reporter, name + " uint8", id + "/1", dnn);
    PrintRatio(reporter, "dnn 960x" + outputs + " uint8", "BM_Dnn/960/" + outputs + "/1", dnn);
  }
  return 0;
}
