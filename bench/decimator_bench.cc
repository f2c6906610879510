// Decimated samples per second of the library's decimator next to the
// resamplers an app would otherwise pick (libsoxr, speexdsp, libsamplerate),
// each at its fastest setting, all streaming the same 16-bit audio in 10 ms
// chunks. After the timed runs a table gives each peer's speed as a ratio to
// ours, with each one's gain at 1 kHz and its attenuation of tones above the
// new Nyquist frequency, so that speed and quality are read together.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "speech/osvi/data/memory_arena.h"
#include "speech/osvi/decimation/decimator.h"
#include "speech/osvi/decimation/structs_alloc.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Conversion {
  int input_rate;
  int output_rate;
};

// The two common hand-made conversions and one pair through the general
// cascade (a fractional stage, then a halving).
const Conversion kConversions[] = {{48000, 16000}, {44100, 16000}, {22050, 8000}};

std::string ConversionName(const Conversion& c) {
  return std::to_string(c.input_rate) + "->" + std::to_string(c.output_rate);
}

// One streaming resampler of 16-bit mono audio that takes all the input it
// is given (keeping what it cannot use yet) and writes what it can.
class Resampler {
 public:
  virtual ~Resampler() = default;
  virtual size_t Process(const int16_t* in, size_t n, int16_t* out, size_t room) = 0;
};

class OsviResampler : public Resampler {
 public:
  OsviResampler(const Conversion& c, int32_t ideal_buffer_size) {
    osvi::InitHeapArena(&arena_);
    osvi::DecimatorParams params;
    ok_ = osvi::ComputeDecimatorParams(c.input_rate, c.output_rate, 4, &params) == 1 &&
          osvi::PopulateDecimatorData(&params, &data_, &arena_) != nullptr &&
          osvi::AllocDecimatorState(ideal_buffer_size, &data_, &state_, &arena_) != nullptr;
  }
  ~OsviResampler() override { osvi::FreeArena(&arena_); }
  bool ok() const { return ok_; }

  // As the stream's native method does: decimate until nothing moves, then
  // keep the unconsumed tail in front of the next chunk.
  size_t Process(const int16_t* in, size_t n, int16_t* out, size_t room) override {
    const int16_t* src = in;
    size_t count = n;
    if (!carry_.empty()) {
      carry_.insert(carry_.end(), in, in + n);
      src = carry_.data();
      count = carry_.size();
    }
    uint32_t consumed = 0, produced = 0;
    for (;;) {
      uint32_t used = 0, made = 0;
      osvi::DecimatorProcess(src + consumed, static_cast<uint32_t>(count) - consumed, &data_,
                             &state_, &used, out + produced, static_cast<uint32_t>(room) - produced,
                             &made);
      if (used == 0 && made == 0) break;
      consumed += used;
      produced += made;
    }
    std::vector<int16_t> rest(src + consumed, src + count);
    carry_.swap(rest);
    return produced;
  }

 private:
  osvi::MemoryArena arena_;
  osvi::DecimatorData data_{};
  osvi::DecimatorState state_{};
  std::vector<int16_t> carry_;
  bool ok_ = false;
};

// Quick cubic interpolation: soxr's fastest quality.
class SoxrResampler : public Resampler {
 public:
  explicit SoxrResampler(const Conversion& c) {
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_QQ, 0);
    soxr_ = soxr_create(c.input_rate, c.output_rate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) soxr_ = nullptr;
  }
  ~SoxrResampler() override { soxr_delete(soxr_); }
  bool ok() const { return soxr_ != nullptr; }
  size_t Process(const int16_t* in, size_t n, int16_t* out, size_t room) override {
    size_t done_in = 0, done_out = 0;
    soxr_process(soxr_, in, n, &done_in, out, room, &done_out);
    return done_out;
  }

 private:
  soxr_t soxr_ = nullptr;
};

// Quality 0, speexdsp's fastest, on 16-bit samples.
class SpeexResampler : public Resampler {
 public:
  explicit SpeexResampler(const Conversion& c) {
    int error = 0;
    st_ = speex_resampler_init(1, static_cast<spx_uint32_t>(c.input_rate),
                               static_cast<spx_uint32_t>(c.output_rate),
                               SPEEX_RESAMPLER_QUALITY_MIN, &error);
  }
  ~SpeexResampler() override {
    if (st_ != nullptr) speex_resampler_destroy(st_);
  }
  bool ok() const { return st_ != nullptr; }
  size_t Process(const int16_t* in, size_t n, int16_t* out, size_t room) override {
    spx_uint32_t in_len = static_cast<spx_uint32_t>(n);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(room);
    speex_resampler_process_int(st_, 0, in, &in_len, out, &out_len);
    return out_len;
  }

 private:
  SpeexResamplerState* st_ = nullptr;
};

// Zero-order hold, libsamplerate's fastest converter; it works on floats, so
// the conversions from and to 16 bits are part of its cost.
class SamplerateResampler : public Resampler {
 public:
  explicit SamplerateResampler(const Conversion& c)
      : ratio_(static_cast<double>(c.output_rate) / c.input_rate) {
    int error = 0;
    src_ = src_new(SRC_ZERO_ORDER_HOLD, 1, &error);
  }
  ~SamplerateResampler() override {
    if (src_ != nullptr) src_delete(src_);
  }
  bool ok() const { return src_ != nullptr; }
  size_t Process(const int16_t* in, size_t n, int16_t* out, size_t room) override {
    in_f_.resize(n);
    out_f_.resize(room);
    src_short_to_float_array(in, in_f_.data(), static_cast<int>(n));
    SRC_DATA d{};
    d.data_in = in_f_.data();
    d.data_out = out_f_.data();
    d.input_frames = static_cast<long>(n);
    d.output_frames = static_cast<long>(room);
    d.src_ratio = ratio_;
    src_process(src_, &d);
    src_float_to_short_array(out_f_.data(), out, static_cast<int>(d.output_frames_gen));
    return static_cast<size_t>(d.output_frames_gen);
  }

 private:
  SRC_STATE* src_ = nullptr;
  double ratio_;
  std::vector<float> in_f_, out_f_;
};

struct Peer {
  const char* name;
  std::unique_ptr<Resampler> (*make)(const Conversion&);
};

template <typename R>
std::unique_ptr<Resampler> MakeChecked(std::unique_ptr<R> r) {
  if (!r->ok()) {
    std::fprintf(stderr, "resampler could not be created\n");
    std::abort();
  }
  return r;
}

const Peer kPeers[] = {
    {"osvi",
     [](const Conversion& c) -> std::unique_ptr<Resampler> {
       // One 10 ms chunk per pass.
       return MakeChecked(std::make_unique<OsviResampler>(c, c.input_rate / 100));
     }},
    {"soxr-qq",
     [](const Conversion& c) -> std::unique_ptr<Resampler> {
       return MakeChecked(std::make_unique<SoxrResampler>(c));
     }},
    {"speexdsp-q0",
     [](const Conversion& c) -> std::unique_ptr<Resampler> {
       return MakeChecked(std::make_unique<SpeexResampler>(c));
     }},
    {"samplerate-zoh",
     [](const Conversion& c) -> std::unique_ptr<Resampler> {
       return MakeChecked(std::make_unique<SamplerateResampler>(c));
     }},
};

// One second of pseudo-random 16-bit audio at the input rate.
std::vector<int16_t> NoiseSecond(int rate) {
  std::vector<int16_t> x(static_cast<size_t>(rate));
  uint32_t s = 2024;
  for (int16_t& v : x) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<int16_t>(static_cast<int32_t>(s >> 16) / 4 - 8192);
  }
  return x;
}

// Streams `input` through `r` in 10 ms chunks; returns the output.
std::vector<int16_t> Stream(Resampler* r, const std::vector<int16_t>& input, int input_rate) {
  const size_t chunk = static_cast<size_t>(input_rate / 100);
  std::vector<int16_t> out;
  std::vector<int16_t> buffer(chunk * 2 + 64);
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    const size_t n = std::min(chunk, input.size() - pos);
    const size_t made = r->Process(input.data() + pos, n, buffer.data(), buffer.size());
    out.insert(out.end(), buffer.begin(), buffer.begin() + made);
  }
  return out;
}

void BM_Decimate(benchmark::State& state, Conversion c, const Peer* peer) {
  const std::vector<int16_t> input = NoiseSecond(c.input_rate);
  std::unique_ptr<Resampler> r = peer->make(c);
  const size_t chunk = static_cast<size_t>(c.input_rate / 100);
  std::vector<int16_t> buffer(chunk * 2 + 64);
  int64_t produced = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < input.size(); pos += chunk) {
      const size_t n = std::min(chunk, input.size() - pos);
      produced += static_cast<int64_t>(
          r->Process(input.data() + pos, n, buffer.data(), buffer.size()));
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.counters["out_samples/s"] =
      benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
}

// The output's level relative to a steady tone's, in dB (negative:
// attenuated). The first quarter second is left out: filters settle.
double ToneGainDb(const Peer& peer, const Conversion& c, double frequency) {
  const double amplitude = 16384.0;
  std::vector<int16_t> tone(static_cast<size_t>(2 * c.input_rate));
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(
        std::lround(amplitude * std::sin(2.0 * kPi * frequency * i / c.input_rate)));
  }
  std::unique_ptr<Resampler> r = peer.make(c);
  const std::vector<int16_t> out = Stream(r.get(), tone, c.input_rate);
  const size_t skip = static_cast<size_t>(c.output_rate / 4);
  double sum = 0.0;
  size_t n = 0;
  for (size_t i = skip; i < out.size(); ++i, ++n) sum += static_cast<double>(out[i]) * out[i];
  const double rms = n > 0 ? std::sqrt(sum / n) : 0.0;
  if (rms == 0.0) return -200.0;
  return 20.0 * std::log10(rms / (amplitude / std::sqrt(2.0)));
}

// Keeps each benchmark's best rate (over --benchmark_repetitions, the one
// least disturbed by other load; with aggregates only, the best median) for
// the table after the console output.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that the output reads well in a log.
  CollectingReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Single runs, or only the medians when just aggregates are reported.
      const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
      auto it = run.counters.find("out_samples/s");
      if (!usable || it == run.counters.end()) continue;
      double& best = rates[run.run_name.str()];
      if (it->second.value > best) best = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

std::string BenchName(const Peer& peer, const Conversion& c) {
  return std::string(peer.name) + "/" + ConversionName(c);
}

void PrintSummary(const std::map<std::string, double>& rates) {
  std::printf(
      "\n%-14s %-15s %12s %12s %10s %14s %14s\n", "conversion", "resampler", "Msamples/s",
      "osvi/peer", "1kHz dB", "0.6*out Hz dB", "0.75*out Hz dB");
  for (const Conversion& c : kConversions) {
    const auto ours = rates.find(BenchName(kPeers[0], c));
    for (const Peer& peer : kPeers) {
      const auto it = rates.find(BenchName(peer, c));
      if (it == rates.end()) continue;
      const double ratio = ours != rates.end() ? ours->second / it->second : 0.0;
      std::printf("%-14s %-15s %12.1f %11.2fx %10.2f %14.1f %14.1f\n", ConversionName(c).c_str(),
                  peer.name, it->second / 1e6, ratio, ToneGainDb(peer, c, 1000.0),
                  ToneGainDb(peer, c, 0.6 * c.output_rate),
                  ToneGainDb(peer, c, 0.75 * c.output_rate));
    }
  }
  std::printf(
      "\nosvi/peer: our decimated samples per second over the peer's (above 1: we are "
      "faster).\nTone columns: output level of a full-band tone relative to its input level; "
      "the last two tones lie above the new Nyquist frequency, so lower is better there.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (const Conversion& c : kConversions) {
    for (const Peer& peer : kPeers) {
      benchmark::RegisterBenchmark(BenchName(peer, c).c_str(), BM_Decimate, c, &peer)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintSummary(reporter.rates);
  benchmark::Shutdown();
  return 0;
}
