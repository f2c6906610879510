#include "speech/osvi/endpointer/dnn_endpointer_budget.h"

#include "speech/osvi/frontend/frontend_budget.h"
#include "speech/osvi/nn/layer_extents.h"
#include "speech/osvi/nn/neural_net_budget.h"

namespace osvi {
namespace {

// The holder, the state and the records it allocates on its own, counted at
// a size no target exceeds.
constexpr uint64_t kRecordBytes = 1024;
static_assert(sizeof(EndpointerStateHolder) + sizeof(DnnEndpointerState) + sizeof(FrontendState) +
                      sizeof(EndpointerMachineState) <=
                  kRecordBytes,
              "endpointer records");

uint64_t NonNegative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

ResourceBudget DnnEndpointerStateBudget(const DnnEndpointerData* data) {
  const FrontendData* frontend = &data->frontend_data;
  const NeuralNetData* nn = data->ep_nn_data;
  const uint64_t decisions =
      NonNegative(EndpointerDecisionCapacity(data->config.ep_machine_config));
  const uint64_t input = NonNegative(RoundUpTo(NeuralNetInputBufferSize(nn), 4));
  ResourceBudget budget;
  uint64_t bytes = SatAdd(kRecordBytes, FrontendStateBytes(frontend, 1));
  bytes = SatAdd(bytes, NeuralNetStateBytes(nn));
  bytes = SatAdd(bytes, SatMul(input, sizeof(int16_t)));
  budget.bytes = SatAdd(bytes, SatMul(decisions, sizeof(int16_t)));

  // A step: the window into the network input, one run, the machine's sums
  // over its windows; it comes every stacker step of frames.
  const uint64_t step = SatAdd(SatAdd(input, NeuralNetRunWork(nn)), SatMul(decisions, 4));
  const uint64_t samples =
      SatMul(NonNegative(frontend->frame_step), NonNegative(frontend->OBSOLETE_stacker_step));
  budget.work_per_sample =
      SatAdd(FrontendWorkPerSample(frontend), samples == 0 ? step : step / samples + 1);
  budget.work_per_step = SatAdd(step, FrontendFirstFrameWork(frontend));
  return budget;
}

int DnnEndpointerWithinCaps(const DnnEndpointerData* data) {
  const ResourceBudget budget = DnnEndpointerStateBudget(data);
  return BudgetWithinCaps("Endpointer", &budget, kMaxStateBytes);
}

}  // namespace osvi
