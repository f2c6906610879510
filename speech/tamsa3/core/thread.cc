/*
 * Runs a unit of work on a POSIX thread and carries its status back to whoever joins. Start hands
 * the object itself to pthread_create, ThreadMain calls the virtual Run and stores the result, and
 * Join reads that result once pthread_join has returned. The object must therefore outlive its
 * thread.
 */
#include "speech/tamsa3/core/thread.h"

#include <cstdio>
#include <string>

#include "base/logging.h"

namespace tamsa {
namespace {

// Where thread creation failures are reported.
constexpr char kThreadFile[] = "speech/tamsa3/core/thread.cc";
constexpr int kCreateFailedLine = 30;

}  // namespace

bool Runnable::interrupted() const {
  vorn::MutexLock hold(&mutex_);
  return interrupted_;
}

void Runnable::set_interrupted(bool interrupted) {
  vorn::MutexLock hold(&mutex_);
  interrupted_ = interrupted;
}

Thread::Thread() : thread_(), last_status_(new Status()) {}

Thread::~Thread() = default;

Status Thread::Run() { return Status(); }

Status Thread::Start() {
  const int error = pthread_create(&thread_, nullptr, &Thread::ThreadMain, this);
  if (error != 0) {
    const std::string text =
        "Thread create failed: " + base::ErrnoText(error) + "\n";
    base::LogEntry(kThreadFile, kCreateFailedLine, base::ERROR).stream()
        << text;
    return Status(CREATE_THREAD_FAILED, text);
  }
  joinable_ = true;
  return Status();
}

Status Thread::Join() {
  int error = 0;
  if (joinable_) {
    error = pthread_join(thread_, nullptr);
    if (error == 0) joinable_ = false;
  }
  // An error from Run outranks a join error. Codes of zero or above are dropped: a Run that
  // returns 3 joins as plain success.
  const Status last = *last_status_;
  if (last.code() < 0) return last;
  if (error != 0) {
    const std::string text =
        "Thread join failed: " + base::ErrnoText(error) + "\n";
    fputs(text.c_str(), stderr);
    return Status(JOIN_THREAD_FAILED, text);
  }
  return Status();
}

void* Thread::ThreadMain(void* self) {
  Thread* thread = static_cast<Thread*>(self);
  thread->last_status_.reset(new Status(thread->Run()));
  return nullptr;
}

}  // namespace tamsa
