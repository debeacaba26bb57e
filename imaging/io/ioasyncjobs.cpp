// The component's asynchronous jobs: the I/O threads, the job window that carries their notices and
// calls to the starting thread, and the cancel that a job honours until it commits its result.
#include "imageryio.h"

#include <exception>
#include <functional>
#include <stdexcept>

#include "ieheldraise.h"
#include "ieutils.h"
#include "ieview.h"

namespace {
// Holds a critical section for its scope, whatever leaves it.
class TLockHold {
 public:
  explicit TLockHold(CRITICAL_SECTION& lock) : lock_(lock) { EnterCriticalSection(&lock_); }
  ~TLockHold() { LeaveCriticalSection(&lock_); }
  TLockHold(const TLockHold&) = delete;
  TLockHold& operator=(const TLockHold&) = delete;

 private:
  CRITICAL_SECTION& lock_;
};
}  // namespace

// One asynchronous run of a component operation on a platform thread. Registered with its owner
// before it starts; removes itself, and frees itself, when the operation has returned.
class TIEIOThread {
 public:
  TIEIOThread(TImageryIO* owner, std::function<void()> job) : owner_(owner), job_(std::move(job)) {}
  // False when the thread could not be registered or started: the object has then freed itself.
  bool Start() {
    {
      TLockHold hold(owner_->ThreadLock);
      try {
        owner_->Threads.push_back(this);
      } catch (...) {  // no memory for the list's growth: never registered
        delete this;
        return false;
      }
      ResetEvent(owner_->ThreadEvent);
    }
    HANDLE h = CreateThread(nullptr, 0, &TIEIOThread::Run, this, 0, nullptr);
    if (!h) {
      Unregister();
      return false;
    }
    CloseHandle(h);
    return true;
  }
  DWORD ThreadID = 0;  // written once the thread runs, under the owner's ThreadLock
  // A finish notice of the job running on the calling thread, held until the job's outcome is known.
  static void HoldFinishNotice(TImageryIO* o) {
    TLockHold hold(o->ThreadLock);
    for (TIEIOThread* t : o->Threads)
      if (t->ThreadID == GetCurrentThreadId()) ++t->FinishNotices;
  }

 private:
  static DWORD WINAPI Run(LPVOID p) {
    auto* t = static_cast<TIEIOThread*>(p);
    TImageryIO* o = t->owner_;
    {
      // read under the lock by InsideIOThread on any thread
      TLockHold hold(o->ThreadLock);
      t->ThreadID = GetCurrentThreadId();
    }
    bool raised = false;
    try {
      t->job_();
    } catch (...) {
      raised = true;
    }
    {
      // The job is over: a cancel from now on finds nothing to cancel, and a stop that comes now
      // gives way to the outcome the job ended with, which is recorded here. A stop set by a handler
      // still running, after the job made its result the component's, is not the job's.
      TLockHold hold(o->ThreadLock);
      if (raised) o->Aborting = true;
      const bool lateStop = o->PastCommit && o->ProgressHandling > 0;
      if (o->OutcomeSettled || lateStop)
        o->SettleOutcome(o->OwnAborting || raised);
      else
        o->SettleOutcome(o->Aborting);
      o->PastCommit = true;
      o->CancelRequested = false;  // a cancel that came at the last report ends with the job
    }
    // The finish notices the job ended with go out once its outcome is recorded, so that a finish
    // handler reads that outcome (not under the lock: the starting thread takes it to hear them).
    for (int i = 0; i < t->FinishNotices && o->PostTarget; ++i) PostMessageW(o->PostTarget, IEM_FINISHWORK, 0, 0);
    t->Unregister();
    return 0;
  }
  void Unregister() {
    TImageryIO* o = owner_;
    EnterCriticalSection(&o->ThreadLock);
    for (auto it = o->Threads.begin(); it != o->Threads.end(); ++it)
      if (*it == this) {
        o->Threads.erase(it);
        break;
      }
    const bool empty = o->Threads.empty();
    delete this;
    if (empty) SetEvent(o->ThreadEvent);
    LeaveCriticalSection(&o->ThreadLock);
  }
  TImageryIO* owner_;
  std::function<void()> job_;
  int FinishNotices = 0;  // touched by the job's own thread only
};

namespace {
// Sent by an I/O thread to the job window: lParam is a TStartingThreadCall to run.
constexpr UINT kRunOnStartingThread = WM_APP + 1;
const wchar_t kJobWindowClass[] = L"TIEIOJobWindow";

struct TStartingThreadCall {
  const std::function<void()>* fn;
  bool ran = false;
  TIEHeldRaise error;  // raised again on the I/O thread
};
}  // namespace

bool TImageryIO::InsideIOThread() {
  const DWORD me = GetCurrentThreadId();
  EnterCriticalSection(&ThreadLock);
  bool inside = false;
  for (TIEIOThread* t : Threads)
    if (t->ThreadID == me) inside = true;
  LeaveCriticalSection(&ThreadLock);
  return inside;
}

void TImageryIO::WaitForIOThreads(bool abort) {
  EnterCriticalSection(&ThreadLock);
  // a job that is over, or that already made its result the component's, is not undone
  if (abort && !Threads.empty()) RequestCancel();  // the lock is re-entrant
  LeaveCriticalSection(&ThreadLock);
  for (;;) {
    EnterCriticalSection(&ThreadLock);
    const size_t count = Threads.size();
    LeaveCriticalSection(&ThreadLock);
    if (count == 0) return;
    // a thread may be waiting on a call that this thread's message queue serves: keep serving it
    if (MsgWaitForMultipleObjects(1, &ThreadEvent, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
      MSG m;
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
    }
  }
}

bool TImageryIO::Restarts() { return !OwnsBitmap && Asynchronous && !InsideIOThread(); }

void TImageryIO::RefuseNestedWork() {
  if (InsideIOThread()) return;  // the running job's own steps, on its thread
  TLockHold hold(ThreadLock);
  // A handler of the running job that starts other work on this component would take the running
  // job's state for its own: its Aborting, its cancel, its commit, its outcome and its finish notice.
  // The call is refused before it touches anything, and the running job goes on as it would alone.
  if (JobHandlerDepth == 0) return;
  // The last report comes before the job's outcome is settled and its finish notice sent: the next
  // work is started from the finish notice, where that outcome is already the component's.
  if (HandledPercent >= 100)
    throw EIEError("the running job has not finished at its last progress report: start the next work on the "
                   "component from its finish notice");
  throw EIEError("the component is busy: a handler of its running job cannot start other work on it");
}

void TImageryIO::BeginJob() {
  TLockHold hold(ThreadLock);
  RefuseNestedWork();
  ++JobsBegun;
  CancelRequested = false;
  PastCommit = false;
  ProgressStopTaken = false;
  OutcomeSettled = false;
  OwnAborting = false;
}

TImageryIO::TJobHandlerScope::TJobHandlerScope(TImageryIO* io, bool progress, int percent)
    : io_(io), progress_(progress) {
  TLockHold hold(io_->ThreadLock);
  jobAtStart_ = io_->JobsBegun;
  outerPercent_ = io_->HandledPercent;
  io_->HandledPercent = percent;
  if (progress_) {
    ++io_->JobHandlerDepth;
    return;
  }
  // the finish handler's job is over: the progress handlers around it, and a stop they ask for, are
  // no longer the running job's
  outerDepth_ = io_->JobHandlerDepth;
  outerHandling_ = io_->ProgressHandling;
  io_->JobHandlerDepth = 0;
  io_->ProgressHandling = 0;
}

TImageryIO::TJobHandlerScope::~TJobHandlerScope() {
  TLockHold hold(io_->ThreadLock);
  // a finish handler that started the next job leaves the new job's counts as they are: the handlers
  // around it belonged to the job that is over
  if (JobChanged()) return;
  io_->HandledPercent = outerPercent_;
  if (progress_) {
    --io_->JobHandlerDepth;
    return;
  }
  io_->JobHandlerDepth = outerDepth_;
  io_->ProgressHandling = outerHandling_;
}

bool TImageryIO::RequestCancel() {
  EnterCriticalSection(&ThreadLock);
  const bool taken = !PastCommit;
  if (taken) {
    CancelRequested = true;
    Aborting = true;  // the codec at work stops at its next check
  }
  LeaveCriticalSection(&ThreadLock);
  return taken;
}

bool TImageryIO::CommitAllowed() {
  TLockHold hold(ThreadLock);
  // a stop a running progress handler asked for is a cancel, though not yet registered as one; once
  // the job has committed (a second commit, of the picture fitted to its resolution) it comes too late
  if (!PastCommit && ProgressHandling > 0 && Aborting) CancelRequested = ProgressStopTaken = true;
  const bool allowed = !CancelRequested;
  if (allowed && !PastCommit) {
    PastCommit = true;
    // the job's outcome so far: a load may commit the rows of a cut file, with Aborting set; later
    // failures of its own are recorded by FailAfterCommit, and Aborting may by then hold a late stop
    OwnAborting = Aborting;
  }
  return allowed;
}

bool TImageryIO::CommitWhole() {
  TLockHold hold(ThreadLock);  // re-entrant: CommitAllowed takes it again
  const bool whole = !Aborting && CommitAllowed();
  if (!whole) Aborting = true;
  return whole;
}

void TImageryIO::SettleWhole() {
  if (!InsideIOThread()) return;  // a job of the calling thread: no stop can come from elsewhere
  TLockHold hold(ThreadLock);
  SettleOutcome(false);
  Aborting = false;  // a stop that came after the commit found nothing to stop
}

void TImageryIO::SettleOutcome(bool aborted) {
  OwnAborting = aborted;
  OutcomeSettled = true;
  Aborting = aborted;
}

void TImageryIO::FailAfterCommit() {
  TLockHold hold(ThreadLock);
  Aborting = true;
  OwnAborting = true;  // the job's own failure: a late stop's clearing must not take it away
}

void TImageryIO::ClearAfterCommit() {
  TLockHold hold(ThreadLock);
  Aborting = false;
  OwnAborting = false;
}

bool TImageryIO::JobFailed() {
  TLockHold hold(ThreadLock);
  return PastCommit ? OwnAborting : Aborting.load();
}

void TImageryIO::ClearAborting() {
  TLockHold hold(ThreadLock);
  Aborting = CancelRequested.load();
}

LRESULT CALLBACK TImageryIO::JobWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* io = reinterpret_cast<TImageryIO*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!io) return DefWindowProcW(window, message, wParam, lParam);
  // nothing raised here leaves the window procedure
  switch (message) {
    case kRunOnStartingThread: {
      auto* call = reinterpret_cast<TStartingThreadCall*>(lParam);
      call->ran = true;
      call->error.Run(*call->fn);
      return 0;
    }
    case IEM_PROGRESS:
    case IEM_FINISHWORK: {
      if (message == IEM_FINISHWORK) {
        // The job's outcome was recorded before its finish notice went out: a stop that a handler
        // still running asked for since found nothing to stop, and is given back now, so that the
        // finish handler hears the outcome the job ended with.
        TLockHold hold(io->ThreadLock);
        if (io->OutcomeSettled && io->Aborting && !io->ProgressStopTaken) io->Aborting = io->OwnAborting;
      }
      const bool before = io->Aborting;
      const bool progress = message == IEM_PROGRESS && !before;
      if (progress) {
        TLockHold hold(io->ThreadLock);
        ++io->ProgressHandling;  // a depth: a handler may serve the next notice inside itself
      }
      TJobHandlerScope handler(io, message == IEM_PROGRESS, int(wParam));
      if (HWND target = io->NoticeWindow) {
        // A window of this thread (the view's) hears the notice now, so that a stop its handler asks
        // for is seen here and its handler is counted as the running job's. Another thread's window
        // gets it posted: nothing here waits for a thread that may itself be waiting for this one.
        if (GetWindowThreadProcessId(target, nullptr) == GetCurrentThreadId())
          SendMessageW(target, message, wParam, 0);
        else
          PostMessageW(target, message, wParam, 0);
      } else if (message == IEM_PROGRESS && io->OnProgress) {
        try {
          io->OnProgress(io, int(wParam));
        } catch (...) {
          io->Aborting = true;
        }
      } else if (message == IEM_FINISHWORK && io->OnFinishWork) {
        try {
          io->OnFinishWork(io);
        } catch (...) {
        }
      }
      if (progress) {
        // A stop that comes once the result is the component's (the notice read after the commit)
        // finds nothing to stop: Aborting goes back to the job's own outcome, the one it ended with
        // or, while it still runs, the one it had at its commit. Never plain false: a writer that
        // obeyed the stop, or whose write was refused meanwhile, failed. Under the lock
        // (re-entrant), so that the commit or the job's end cannot fall between the answer and the
        // restoring.
        // A finish notice heard inside the handler may have started the next job: its Aborting is its
        // own, and this handler's stop, if any, went with the job that is over.
        TLockHold hold(io->ThreadLock);
        if (!handler.JobChanged()) {
          --io->ProgressHandling;
          if (io->Aborting && !io->ProgressStopTaken && !io->RequestCancel()) io->Aborting = io->OwnAborting;
        }
      }
      return 0;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void TImageryIO::OnStartingThread(const std::function<void()>& fn) {
  if (!JobWindow || !InsideIOThread()) {
    fn();
    return;
  }
  TStartingThreadCall call{&fn, false, {}};
  SendMessageW(JobWindow, kRunOnStartingThread, 0, reinterpret_cast<LPARAM>(&call));
  if (!call.ran) throw std::runtime_error("the thread that started the job is gone");
  call.error.Raise();
}

bool TImageryIO::StartJob(std::function<void()> job) {
  if (!JobWindow) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &TImageryIO::JobWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kJobWindowClass;
    RegisterClassW(&wc);  // fails harmlessly once the class exists
    JobWindow = CreateWindowExW(0, kJobWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    // without it the view's part of a job could not leave the thread: the job runs here instead
    if (!JobWindow) return false;
    SetWindowLongPtrW(JobWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  BeginJob();
  InterlockedExchange(&LastPostedPercent, -1);
  // The thread reports to the job window, which passes the notices on to the attached view's window
  // (its handle made here, on the view's own thread, before the thread could need it), else to
  // NotifyWindow, else to the component's handlers.
  if (AttachedImagery && AttachedImagery->HasParentWindow())
    NoticeWindow = AttachedImagery->GetHandle();
  else
    NoticeWindow = NotifyWindow;
  PostTarget = JobWindow;
  TIEIOThread* t = nullptr;
  if (job) {
    try {
      t = new TIEIOThread(this, std::move(job));
    } catch (...) {  // no memory for the thread object
    }
  }
  // a thread object that could not start has unregistered and freed itself
  if (!t || !t->Start()) {
    Aborting = true;
    DoFinishWork();
  }
  return true;
}

void TImageryIO::DoProgress(void* sender, int per) {
  if (!OnProgress) return;
  if (InsideIOThread()) {
    if (PostTarget && InterlockedExchange(&LastPostedPercent, per) != per)
      PostMessageW(PostTarget, IEM_PROGRESS, WPARAM(per), 0);
    return;
  }
  const bool before = Aborting;
  {
    TJobHandlerScope handler(this, true, per);
    OnProgress(sender, per);
  }
  if (!before && Aborting) RequestCancel();  // the handler asked to stop
}

void TImageryIO::DoFinishWork() {
  const bool before = Aborting;
  // a progress handler that raises at the last report still leaves the job its finish notice; its
  // exception then reaches the caller (the first one, when the finish handler raises too)
  TIEHeldRaise held;
  held.Run([&] { DoProgress(this, 100); });
  // a cancel asked for in the last report, once the result is already the component's, is not
  // honoured (RequestCancel): the operation did what it was asked and says so
  {
    TLockHold hold(ThreadLock);
    if (!before && Aborting && !InsideIOThread() && !CancelRequested) Aborting = false;
    // a job the user cancelled ends as a failure whatever its last step said
    if (CancelRequested.exchange(false)) Aborting = true;
  }
  if (OnFinishWork) {
    if (InsideIOThread()) {
      TIEIOThread::HoldFinishNotice(this);
    } else {
      held.Run([&] { OnFinishWork(this); });
    }
  }
  held.Raise();
}
