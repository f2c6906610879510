// Units of work and POSIX threads that run one unit each.
#ifndef SPEECH_TAMSA3_CORE_THREAD_H_
#define SPEECH_TAMSA3_CORE_THREAD_H_

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "speech/common/error_code.h"
#include "vorn/synchronization/mutex.h"

namespace tamsa {

// The root of the runtime's class tree.
class Object {
 public:
  virtual ~Object() = default;
};

// A unit of work. The pool that runs it may interrupt it; a long-running
// unit polls interrupted() to stop early.
class Runnable : public Object {
 public:
  Runnable() = default;
  ~Runnable() override = default;
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  virtual Status Run() = 0;

  bool interrupted() const;
  void set_interrupted(bool interrupted);

 private:
  mutable vorn::Mutex mutex_;
  bool interrupted_ = false;
};

// A Runnable with a POSIX thread of its own: Start runs Run on the new
// thread, Join waits for it and hands back Run's status.
class Thread : public Runnable {
 public:
  Thread();
  ~Thread() override;

  // Does nothing and succeeds; subclasses give the thread its work.
  Status Run() override;

  // Creates the thread (default attributes). A creation error is logged and
  // returned as CREATE_THREAD_FAILED.
  Status Start();
  // Waits for the thread. An error status of the last Run comes back as it
  // is; a join error is reported as JOIN_THREAD_FAILED. A thread that was
  // never started (or was joined already) has nothing to wait for, and the
  // last status comes back at once.
  Status Join();

  bool started() const { return joinable_; }

 private:
  static void* ThreadMain(void* self);

  pthread_t thread_;
  bool joinable_ = false;
  // The status of the last Run; starts as success. Written by the thread,
  // read by Join after the thread has ended.
  std::unique_ptr<Status> last_status_;
  // Two words of thread bookkeeping that the runtime zeroes and never reads.
  [[maybe_unused]] int64_t unread_wide_ = 0;
  [[maybe_unused]] int32_t unread_narrow_ = 0;
};

}  // namespace tamsa

#endif  // SPEECH_TAMSA3_CORE_THREAD_H_
