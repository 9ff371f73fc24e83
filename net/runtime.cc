#include "net/runtime.h"

#include "net/crash.h"
#include "net/diag.h"
#include "net/interrupt.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace tavrin::net {

namespace asio = boost::asio;

namespace {

constexpr char kName[] = "tavrin-rt";

thread_local bool tl_worker = false;

struct Runtime {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  // Brings the I/O and timer reactor (epoll, eventfd, timerfd) up now, so
  // that a shortage of descriptors is a failed start rather than an I/O
  // error on some later request.
  asio::steady_timer drivers{ctx};
};

// All guarded by g_mutex except the fast-path read of g_runtime. The runtime
// is deliberately leaked: it lives until the process ends, and destroying it
// at exit would race with workers still inside handlers.
std::mutex g_mutex;
std::atomic<Runtime*> g_runtime{nullptr};
std::optional<std::string> g_failure;

// A forked child shares the parent's epoll and eventfd descriptors but has
// none of its threads. Tearing the inherited io_context down would deregister
// the parent's sockets, so the child drops it unseen and starts its own when
// it first needs one. Holding the mutex across fork keeps the child from
// inheriting it locked.
void before_fork() { g_mutex.lock(); }
void after_fork_parent() { g_mutex.unlock(); }
void after_fork_child() {
  g_runtime.store(nullptr, std::memory_order_relaxed);
  g_failure.reset();
  g_mutex.unlock();
}

void serve(Runtime* rt, std::latch* ready) {
  pthread_setname_np(pthread_self(), kName);
  tl_worker = true;
  ready->count_down();
  // A handler that throws must not take the worker (and with it the
  // process) down; the work guard keeps run() from returning otherwise.
  for (;;) {
    try {
      rt->ctx.run();
      return;
    } catch (...) {
    }
  }
}

std::string failure_text(const std::string& os_error) {
  return std::string("tavrin: failed to start ") + kName + " runtime: " + os_error;
}

std::expected<Runtime*, std::string> start() {
  unsigned workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  std::unique_ptr<Runtime> rt;
  try {
    rt = std::make_unique<Runtime>();
  } catch (const boost::system::system_error& e) {
    return std::unexpected(failure_text(e.code().message()));
  } catch (const std::exception& e) {
    return std::unexpected(failure_text(e.what()));
  }
  std::vector<std::thread> threads;
  std::latch ready(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(serve, rt.get(), &ready);
    } catch (const std::system_error& e) {
      // Undo the partial start: the workers already running must not be
      // left serving a runtime that nobody will use.
      rt->work.reset();
      rt->ctx.stop();
      ready.count_down(workers - i);
      for (auto& t : threads) t.join();
      return std::unexpected(failure_text(e.code().message()));
    }
  }
  // Every worker is named before anyone can post to the runtime.
  ready.wait();
  for (auto& t : threads) t.detach();
  return rt.release();
}

}  // namespace

std::expected<asio::io_context*, std::string> runtime() {
  if (Runtime* rt = g_runtime.load(std::memory_order_acquire)) return &rt->ctx;
  std::lock_guard lock(g_mutex);
  static const bool registered = [] {
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return true;
  }();
  (void)registered;
  if (Runtime* rt = g_runtime.load(std::memory_order_relaxed)) return &rt->ctx;
  if (g_failure) return std::unexpected(*g_failure);
  auto rt = start();
  if (!rt) {
    g_failure = rt.error();
    return std::unexpected(rt.error());
  }
  g_runtime.store(*rt, std::memory_order_release);
  return &(*rt)->ctx;
}

bool runtime_started() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

bool on_runtime_thread() { return tl_worker; }

std::expected<void, std::string> spawn(asio::awaitable<void> task) {
  auto rt = runtime();
  if (!rt) return std::unexpected(rt.error());
  asio::co_spawn(asio::make_strand(**rt), std::move(task), CrashReport("tavrin: task", emit_line));
  return {};
}

namespace detail {

namespace {

// What a waiting thread and its task share. The task's completion handler
// and the cancellation post hold it too, so an abandoned wait leaves nothing
// dangling on the waiter's stack.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  // Emitted on the task's strand only: signals are not thread-safe.
  asio::cancellation_signal cancel;
};

WaitError failed(std::string message) { return WaitError{WaitError::kFailed, std::move(message)}; }

}  // namespace

std::expected<void, WaitError> wait_void(asio::awaitable<void> task) {
  if (on_runtime_thread()) {
    return std::unexpected(failed("tavrin: block_on called on a runtime thread"));
  }
  WaitInterrupt* interrupt = WaitInterrupt::current();
  // A caller that is already unwinding from an interrupt starts nothing new.
  if (interrupt && interrupt->fired()) {
    return std::unexpected(WaitError{WaitError::kInterrupted, "interrupted"});
  }
  auto rt = runtime();
  if (!rt) return std::unexpected(failed(rt.error()));
  auto w = std::make_shared<Waiter>();
  // Each task gets its own strand: its timers' handlers never run beside it.
  auto strand = asio::make_strand(**rt);
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(w->cancel.slot(), [w](std::exception_ptr e) {
                   std::lock_guard lock(w->mu);
                   w->error = e;
                   w->done = true;
                   w->cv.notify_all();
                 }));
  std::unique_lock lock(w->mu);
  const auto finished = [&w] { return w->done; };
  if (interrupt == nullptr) {
    w->cv.wait(lock, finished);
  } else {
    while (!w->cv.wait_for(lock, kInterruptSlice, finished)) {
      // The check may run Python code: never with our mutex held.
      lock.unlock();
      const bool stop = interrupt->stop_requested();
      lock.lock();
      if (stop && !w->done) {
        asio::post(strand, [w] { w->cancel.emit(asio::cancellation_type::terminal); });
        return std::unexpected(WaitError{WaitError::kInterrupted, "interrupted"});
      }
    }
  }
  if (std::exception_ptr e = w->error) return std::unexpected(failed(describe_exception(e)));
  return {};
}

}  // namespace detail

namespace {
thread_local WaitInterrupt* tl_interrupt = nullptr;
}  // namespace

WaitInterrupt::WaitInterrupt(std::function<bool()> check)
    : check_(std::move(check)), outer_(tl_interrupt) {
  tl_interrupt = this;
}

WaitInterrupt::~WaitInterrupt() { tl_interrupt = outer_; }

WaitInterrupt* WaitInterrupt::current() { return tl_interrupt; }

bool WaitInterrupt::stop_requested() {
  if (!fired_ && check_ && check_()) fired_ = true;
  return fired_;
}

}  // namespace tavrin::net
