#include "iethreadpool.h"

#include <process.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include "ieutils.h"

TIEPoolThread::TIEPoolThread() {
  // _beginthreadex rather than CreateThread: the workers use the C run-time library.
  uintptr_t h = _beginthreadex(nullptr, 0, Entry, this, CREATE_SUSPENDED, &id_);
  if (!h) throw EIEError("Thread creation error");
  handle_ = reinterpret_cast<HANDLE>(h);
}

TIEPoolThread::~TIEPoolThread() {
  if (!handle_) return;
  if (!started_) {
    cancelled_ = true;
    ResumeThread(handle_);
  }
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
}

unsigned __stdcall TIEPoolThread::Entry(void* self) {
  auto* t = static_cast<TIEPoolThread*>(self);
  if (t->cancelled_) return 0;
  try {
    t->Execute();
  } catch (...) {
    t->fatal_ = std::current_exception();
  }
  return 0;
}

void TIEPoolThread::Resume() {
  if (started_) return;
  started_ = true;
  ResumeThread(handle_);
}

void TIEPoolThread::WaitFor() {
  if (started_) WaitForSingleObject(handle_, INFINITE);
}

TIEThreadPool::~TIEThreadPool() {
  try {
    WaitForAll();
  } catch (...) {
    // Nothing can report from here; a caller that cares calls WaitForAll itself.
  }
}

void TIEThreadPool::Add(TIEPoolThread* thread) {
  try {
    threads_.push_back(thread);
  } catch (...) {
    delete thread;  // ours from the call on: it ends without running
    throw;
  }
  thread->Resume();
}

void TIEThreadPool::WaitForAll() {
  std::exception_ptr first;
  for (TIEPoolThread* t : threads_) {
    t->WaitFor();
    if (!first) first = t->FatalException();
    delete t;
  }
  threads_.clear();
  if (first) std::rethrow_exception(first);
}

namespace {

// More threads than this are never started, whatever the callers ask for.
constexpr int kMaxWorkers = 64;

// One call of IERunOnWorkers: its tasks, how many are still to finish and the first failure.
struct TWorkBatch {
  const std::function<void(int)>* Task;
  int Remaining;
  std::exception_ptr Fatal;
  uint64_t Generation;  // of the workers when it was queued (see TWorkers::Generation)
};

struct TWorkItem {
  TWorkBatch* Batch;
  int Index;
};

// The library's workers and their queue; every field under Lock.
struct TWorkers {
  std::mutex Lock;
  std::condition_variable Wake;  // an item was queued, or the workers are to stop
  std::condition_variable Done;  // a batch's last task finished
  std::deque<TWorkItem> Queue;
  std::vector<std::thread> Threads;
  // Raised by every stop. A worker of a generation that has passed runs what was queued up to its
  // own generation and then ends; batches queued later have workers of their own, so that a caller
  // running passes in a loop cannot keep a stopped worker, and the stop waiting for it, alive.
  uint64_t Generation = 0;
};

TWorkers& Workers() {
  static TWorkers* w = new TWorkers;  // never destroyed: the workers may outlive static destruction's order
  return *w;
}

thread_local bool tIsWorker = false;

// Runs one queued task outside the lock and books its end; the lock is held again on return.
void RunItem(TWorkers& w, std::unique_lock<std::mutex>& lock, const TWorkItem& item) {
  lock.unlock();
  std::exception_ptr fatal;
  try {
    (*item.Batch->Task)(item.Index);
  } catch (...) {
    fatal = std::current_exception();
  }
  lock.lock();
  if (fatal && !item.Batch->Fatal) item.Batch->Fatal = fatal;
  if (--item.Batch->Remaining == 0) w.Done.notify_all();
}

void WorkerLoop(uint64_t generation) {
  tIsWorker = true;
  TWorkers& w = Workers();
  std::unique_lock<std::mutex> lock(w.Lock);
  for (;;) {
    w.Wake.wait(lock, [&] { return w.Generation != generation || !w.Queue.empty(); });
    // stopped, and nothing of this worker's generation or before left to run
    if (w.Queue.empty() || (w.Generation != generation && w.Queue.front().Batch->Generation > generation)) return;
    const TWorkItem item = w.Queue.front();
    w.Queue.pop_front();
    RunItem(w, lock, item);
  }
}

}  // namespace

void IERunOnWorkers(int count, const std::function<void(int)>& task, const std::function<void()>& waiting,
                    unsigned pollMs) {
  if (count <= 0) return;
  if (tIsWorker || count == 1) {
    // a worker waiting for workers could wait for itself
    for (int k = 0; k < count; ++k) task(k);
    return;
  }
  TWorkers& w = Workers();
  TWorkBatch batch{&task, count, nullptr, 0};
  std::unique_lock<std::mutex> lock(w.Lock);
  batch.Generation = w.Generation;
  const size_t wanted = size_t(std::min(count - 1, kMaxWorkers));  // the caller is one of the runners
  while (w.Threads.size() < wanted) {
    try {
      w.Threads.emplace_back(WorkerLoop, w.Generation);
    } catch (...) {
      if (w.Threads.empty()) throw EIEError("Thread creation error");
      break;  // fewer workers take the tasks in turn
    }
  }
  // No worker takes an item before the lock is let go: a queue that cannot grow (no memory) takes the
  // batch's items back out, so that nothing queued outlives the batch and the task it points at.
  try {
    for (int k = 0; k < count; ++k) w.Queue.push_back({&batch, k});
  } catch (...) {
    w.Queue.erase(std::remove_if(w.Queue.begin(), w.Queue.end(), [&](const TWorkItem& i) { return i.Batch == &batch; }),
                  w.Queue.end());
    throw;
  }
  w.Wake.notify_all();
  // The caller runs one of the tasks itself, the last queued, rather than wait idle; only one, since
  // a task it took from a worker slow to wake would run after its own instead of beside it.
  auto mine = std::find_if(w.Queue.rbegin(), w.Queue.rend(), [&](const TWorkItem& i) { return i.Batch == &batch; });
  if (mine != w.Queue.rend()) {
    const TWorkItem item = *mine;
    w.Queue.erase(std::next(mine).base());
    RunItem(w, lock, item);
  }
  // the batch lives here: this returns, or raises, only once its last task has finished
  std::exception_ptr fatal;
  while (!w.Done.wait_for(lock, std::chrono::milliseconds(pollMs > 0 ? pollMs : 1000),
                          [&] { return batch.Remaining == 0; })) {
    if (!waiting || pollMs == 0 || fatal || batch.Fatal) continue;  // after a failure: only wait for the rest
    lock.unlock();
    try {
      waiting();
    } catch (...) {
      fatal = std::current_exception();
    }
    lock.lock();
  }
  if (!fatal) fatal = batch.Fatal;
  if (fatal) std::rethrow_exception(fatal);
}

void IEStopWorkers() {
  TWorkers& w = Workers();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(w.Lock);
    ++w.Generation;
    threads.swap(w.Threads);
  }
  w.Wake.notify_all();
  // A worker asking for the stop (from a task) cannot wait for itself: it lets its own thread go,
  // which ends by itself once its task is done, and waits for the others.
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& t : threads) {
    if (t.get_id() == self)
      t.detach();
    else
      t.join();
  }
}

int IEWorkerCount() {
  TWorkers& w = Workers();
  std::lock_guard<std::mutex> lock(w.Lock);
  return int(w.Threads.size());
}
