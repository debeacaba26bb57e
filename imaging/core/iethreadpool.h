// A batch of worker threads that a caller creates suspended, hands to the pool (which starts them at
// once) and then waits for. The pool keeps no idle threads: every batch creates and frees its own.
// The workers stand on the platform's own threads (TIEPoolThread below).
// Parallel passes (bands of rows of the resampler, rotation, colour conversion) run instead on the
// library's workers (IERunOnWorkers): threads started once and kept until the library's shut-down,
// so that a pass pays no thread start.
#pragma once
#include <windows.h>

#include <exception>
#include <functional>
#include <vector>

// A platform thread created suspended; Execute runs on it once it is resumed. An exception leaving
// Execute is caught on the thread and kept (FatalException), since it must not end the process.
class TIEPoolThread {
 public:
  TIEPoolThread();
  virtual ~TIEPoolThread();  // a thread never resumed ends without running Execute
  void Resume();
  void WaitFor();  // blocks until Execute has returned
  std::exception_ptr FatalException() const { return fatal_; }
  DWORD ThreadID() const { return id_; }

 protected:
  virtual void Execute() = 0;

 private:
  TIEPoolThread(const TIEPoolThread&) = delete;
  TIEPoolThread& operator=(const TIEPoolThread&) = delete;
  static unsigned __stdcall Entry(void* self);
  HANDLE handle_ = nullptr;
  unsigned id_ = 0;
  bool started_ = false;
  volatile bool cancelled_ = false;
  std::exception_ptr fatal_;
};

class TIEThreadPool {
 public:
  TIEThreadPool() = default;
  ~TIEThreadPool();  // waits for running threads first
  void Add(TIEPoolThread* thread);  // takes ownership (freeing it when it cannot be kept) and resumes it
  // Waits for every thread in the order they were added and frees it; the pool can then take a new
  // batch. When a worker failed, the first failure is raised again after all have been joined.
  void WaitForAll();
  int Count() const { return int(threads_.size()); }

 private:
  TIEThreadPool(const TIEThreadPool&) = delete;
  TIEThreadPool& operator=(const TIEThreadPool&) = delete;
  std::vector<TIEPoolThread*> threads_;
};

// Runs task(k) for k = 0 .. count - 1, each once, on the library's workers (started on first use,
// count - 1 of them at most) and in the calling thread, which runs one of them; returns when all
// have run. While it then waits, `waiting` (when set) is called
// every pollMs milliseconds, until a task or `waiting` itself has raised. The first exception a task raised is raised again
// here once all have run. Called from one of the workers, the tasks run in that thread in turn.
void IERunOnWorkers(int count, const std::function<void(int)>& task, const std::function<void()>& waiting = nullptr,
                    unsigned pollMs = 0);
// Ends the library's workers once the tasks queued have run (at the library's shut-down); the next
// IERunOnWorkers starts them again. Called from a worker's task, it waits for the other workers; the
// calling worker ends once its task returns.
void IEStopWorkers();
// The library's workers running now.
int IEWorkerCount();
