// The unit of work that the matrix multiplication's worker pool runs.
#ifndef QUARVEL_GEMM_TASK_H_
#define QUARVEL_GEMM_TASK_H_

namespace quarvel {

struct GemmAllocator;

class GemmTask {
 public:
  virtual ~GemmTask() = default;
  virtual void Run() = 0;

  // The allocator for the task's working memory, assigned by
  // GemmWorkerPool::RunTasks just before the task runs.
  GemmAllocator* scratch_allocator = nullptr;
};

}  // namespace quarvel

#endif  // QUARVEL_GEMM_TASK_H_
