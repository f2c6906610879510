// One crafted model per hazard of model-sized counts: each is refused by the
// loader (answer 1 or 0) without a large allocation. Outside the sanitizer
// builds the largest heap request made while loading is measured.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "speech/osvi/data/buffer_input_stream.h"
#include "speech/qel/engines/net/network_config_loader.h"
#include "speech/qel/engines/net/testing/engine_record_builders.h"
#include "speech/qel/engines/net/testing/log_lines.h"
#if defined(QEL_TEST_LARGEST_ALLOCATION)
#include "speech/qel/engines/net/testing/largest_allocation.h"
#endif

namespace qel {
namespace {

using qel_testing::Bytes;
using qel_testing::EngineRecordWriter;

// Feeds the loader small byte streams whose counts promise far more data than follows, or whose
// fields change after something sized by them was read. DnnRecord and NetworkAround wrap a
// field-writing callback into a network, and LoadMeasured loads the bytes into a fresh
// configuration and returns the answer, the log and the largest heap request. The tests compare
// these with the expected refusal. The last test loads a valid uint8 layer instead, to pin the
// element size behind the allocations.
struct Measured {
  int answer;
  size_t largest_allocation;  // 0 when not measured
  std::vector<std::string> log;
};

// The configuration is declared before the loader, which keeps a raw pointer to it, so the loader
// is destroyed first.
Measured LoadMeasured(const Bytes& bytes) {
  qel_testing::LogLineCapture capture;
  NeuralNetworkConfig config;
  std::unique_ptr<NetworkConfigLoader> loader(CreateNetworkConfigLoader(&config));
  speech_data::BufferInputStream stream(bytes.data(), bytes.size());
  Measured m{0, 0, {}};
  {
#if defined(QEL_TEST_LARGEST_ALLOCATION)
    // The inner block limits the measurement to Load, so that the strings taken from the log
    // afterwards do not count.
    qel_testing::LargestAllocation largest;
#endif
    m.answer = loader->Load(&stream);
#if defined(QEL_TEST_LARGEST_ALLOCATION)
    // Read here because the meter ends with this block.
    m.largest_allocation = largest.bytes();
#endif
  }
  m.log = capture.Take();
  return m;
}

// A network of one layer whose record is written by `config`.
Bytes NetworkAround(uint16_t version, int32_t config_type,
                    const std::function<void(EngineRecordWriter*)>& config) {
  qel_testing::LayerRecipe layer;
  layer.config_type = config_type;
  layer.config = config;
  qel_testing::NetworkRecipe net;
  net.version = version;
  net.layers = {layer};
  return qel_testing::NetworkBytes(net);
}

// `version` is that of the network; the record states its own through field 17 when the callback
// writes one. The lambda captures by value, so it holds its own copy of `fields` after this
// function returns.
Bytes DnnRecord(uint16_t version, const std::function<void(EngineRecordWriter*)>& fields) {
  return NetworkAround(version, 1, [=](EngineRecordWriter* w) {
    w->Begin();
    fields(w);
    w->End();
  });
}

// 65536 bytes, well below what any of the false counts would ask for: 100000 float biases alone
// would take 400000 bytes.
constexpr size_t kSmall = 64 * 1024;

TEST(ModelHazards, EachCraftedModelIsRefusedWithoutALargeAllocation) {
  struct Case {
    const char* what;
    Bytes bytes;
    int answer;
    std::string message;  // one of the lines logged
  };
  const std::vector<Case> cases = {
      {"version-1 weights of 65536 x 65536",
       DnnRecord(1,
                 [](EngineRecordWriter* w) {
                   // Field 7 is the weight type, 1 and 2 are the input and output counts, and 4 is
                   // the version-1 weight array. The product 65536 x 65536 is 4294967296, which
                   // would wrap to 0 in 32 bits.
                   w->I32Field(7, 0);
                   w->I32Field(1, 65536);
                   w->I32Field(2, 65536);
                   // Only the field's id is written, with no elements after it, so the refusal has
                   // to come from the count.
                   w->Id(4);
                 }),
       1, "E/OsviData: Size 4294967296 of OBSOLETE_weights is out of range."},
      {"version-2 matrix of 65536 x 65536 with no values",
       DnnRecord(2,
                 [](EngineRecordWriter* w) {
                   // The dimensions precede the matrix because its expected element count is
                   // computed from the owner's fields at the time it is read.
                   w->U16Field(17, 2);
                   w->I32Field(1, 65536);
                   w->I32Field(2, 65536);
                   w->U16Field(12, 1);
                   w->Id(14);
                   qel_testing::WriteMatrix(w, qel_testing::FloatMatrix({}));
                 }),
       1, "I/native: Loaded matrix does not match size expression"},
      {"config_type changed after config",
       [] {
         qel_testing::LayerRecipe layer =
             qel_testing::DnnLayer(qel_testing::FloatDnn(1, 1, {1}, {0}));
         // The original callback is copied before layer.config is replaced; the new one calls this
         // copy and not itself.
         auto dnn = layer.config;
         layer.config = [dnn](EngineRecordWriter* w) {
           dnn(w);
           w->I32Field(2, 0);  // the layer record's config_type, now LSTM
         };
         qel_testing::NetworkRecipe net;
         net.layers = {layer};
         return qel_testing::NetworkBytes(net);
       }(),
       1, "E/OsviData: config_type was set again after config was read."},
      {"n_outputs given again after the biases",
       DnnRecord(2,
                 [](EngineRecordWriter* w) {
                   w->I32Field(2, 1);
                   // One bias is read for n_outputs 1. Accepting the later 100000 would leave a
                   // count far beyond that one-element block.
                   w->FloatArrayField(5, {1});
                   w->I32Field(2, 100000);
                 }),
       1, "E/OsviData: n_outputs was set again after biases was read."},
      {"layers_size given again after the layers",
       [] {
         EngineRecordWriter w;
         w.Begin();
         w.U32Field(252, 0);
         w.Id(3);
         w.U32Field(252, 1000000);
         w.End();
         return w.bytes();
       }(),
       1, "E/OsviData: layers_size was set again after layers was read."},
      {"four billion layers",
       [] {
         EngineRecordWriter w;
         w.Begin();
         // 4294967280 is above the largest signed 32-bit value, 2147483647, so the size is
         // rejected before the remaining bytes are considered.
         w.U32Field(252, 0xFFFFFFF0u);
         w.Id(3);
         w.End();
         return w.bytes();
       }(),
       1, "E/OsviData: Size 4294967280 of layers is out of range."},
      {"a million layers in a few bytes",
       [] {
         EngineRecordWriter w;
         w.Begin();
         w.U32Field(252, 1000000);
         w.Id(3);
         // A million is an acceptable size in itself; it is refused because only these 16 bytes
         // remain to hold the elements.
         w.Raw(Bytes(16, 1));
         w.End();
         return w.bytes();
       }(),
       1, "E/OsviData: Array of 1000000 elements is longer than the 16 bytes left."},
      {"a matrix of two gigabytes",
       DnnRecord(2,
                 [](EngineRecordWriter* w) {
                   w->U16Field(17, 2);
                   w->U16Field(12, 1);
                   w->I32Field(1, 1);
                   w->I32Field(2, 1);
                   w->Id(14);
                   w->Begin();
                   // 2147483632 still fits a signed 32-bit integer, so this size passes the range
                   // check and is caught by the comparison with the bytes left.
                   w->U32Field(253, 0x7FFFFFF0u);
                   w->Id(2);
                   w->End();
                 }),
       1,
       "E/OsviData: Primitive array of 2147483632 elements of 1 bytes is longer than the 0 bytes "
       "left."},
      {"65535 matrices in a few bytes",
       DnnRecord(2,
                 [](EngineRecordWriter* w) {
                   w->U16Field(17, 2);
                   w->U16Field(12, 65535);
                   w->I32Field(1, 1);
                   w->I32Field(2, 1);
                   w->Id(14);
                 }),
       1, "E/OsviData: Array of 65535 elements is longer than the 0 bytes left."},
      {"a version-1 record of weight type 2 and 2000000000 inputs",
       DnnRecord(1,
                 [](EngineRecordWriter* w) {
                   // Reading succeeds, since no weights are present; the update then meets storage
                   // type 2 and answers 0 before allocating for 2000000000 inputs.
                   w->I32Field(7, 2);
                   w->I32Field(1, 2000000000);
                   w->I32Field(2, 1);
                   w->FloatArrayField(5, {0});
                 }),
       0, "E/native: Unknown storage type 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Measured m = LoadMeasured(c.bytes);
    EXPECT_EQ(m.answer, c.answer) << ::testing::PrintToString(m.log);
    if (!c.message.empty()) {
      // The expected line may stand anywhere in the log, because outer readers add their own lines
      // after it.
      EXPECT_NE(std::find(m.log.begin(), m.log.end(), c.message), m.log.end())
          << ::testing::PrintToString(m.log);
    }
    // In builds that do not measure, the value is 0 and this holds trivially.
    EXPECT_LT(m.largest_allocation, kSmall);
  }
}

// A version-2 layer record inside a version-1 network says nothing about
// its version-1 arrays, so nothing bounds the matrices the update would make
// for it: refused before any of them is allocated.
TEST(ModelHazards, UpdateRefusesALayerRecordOfVersion2WithHugeDimensions) {
  // The network says version 1 while field 17 gives the record version 2.
  Bytes bytes = DnnRecord(1, [](EngineRecordWriter* w) {
    w->U16Field(17, 2);
    w->I32Field(1, 2000000000);
    w->I32Field(2, 1);
    w->FloatArrayField(5, {0});
  });
  Measured m = LoadMeasured(bytes);
  EXPECT_EQ(m.answer, 0);
  // The whole log is compared, so a further line, such as one about a failed allocation, would
  // fail the test.
  EXPECT_EQ(m.log,
            std::vector<std::string>(
                {"E/native: Layer 0 of a version-1 network has a record of version 2."}));
  EXPECT_LT(m.largest_allocation, kSmall);
}

// The update sets a matrix's storage type before allocating it: the values
// of a uint8 matrix take one byte each, not four.
TEST(ModelHazards, Uint8MatricesAreAllocatedAsBytes) {
  qel_testing::DnnRecipe d;
  d.version = 1;
  d.weight_type = 1;
  d.n_inputs = 1000;
  // 1000 x 200 gives 200000 elements: 200000 bytes as uint8, 800000 as float.
  d.n_outputs = 200;
  d.biases.assign(200, 0.0f);
  d.weights_uint8.assign(200000, 7);
  qel_testing::NetworkRecipe net;
  net.version = 1;
  net.layers = {qel_testing::DnnLayer(d)};
  Measured m = LoadMeasured(qel_testing::NetworkBytes(net));
  ASSERT_EQ(m.answer, 2) << ::testing::PrintToString(m.log);
#if defined(QEL_TEST_LARGEST_ALLOCATION)
  // The lower bound shows that the meter saw the weight block; the upper one, 400000, lies below
  // the float size.
  EXPECT_GE(m.largest_allocation, 200000u);
  EXPECT_LT(m.largest_allocation, 2 * 200000u);
#endif
}

}  // namespace
}  // namespace qel
