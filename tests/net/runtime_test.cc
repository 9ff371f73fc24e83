#include "net/runtime.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "net/interrupt.h"
#include "tests/net/support.h"

namespace tavrin::net {
namespace {

namespace asio = boost::asio;
using testing::in_child;

// Threads of this process whose name is "tavrin-rt".
int named_workers() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "tavrin-rt";
  }
  return n;
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

asio::awaitable<std::string> name_of_running_thread() {
  co_return on_runtime_thread() ? thread_name() : std::string("not a worker");
}

TEST(Runtime, StartsLazilyWithOneNamedWorkerPerCore) {
  EXPECT_EQ(in_child([] () -> std::string {
              if (runtime_started()) return "started before first use";
              if (named_workers() != 0) return "workers before first use";
              auto rt = runtime();
              if (!rt) return "start failed: " + rt.error();
              if (!runtime_started()) return "not marked started";
              if (int n = named_workers(); n != static_cast<int>(cores())) {
                return std::to_string(n) + " named workers";
              }
              if (runtime() != rt) return "a second runtime";
              return {};
            }),
            "");
}

TEST(Runtime, BlockOnRunsTheTaskOnAWorker) {
  auto name = block_on(name_of_running_thread());
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "tavrin-rt");
  EXPECT_FALSE(on_runtime_thread());
}

TEST(Runtime, BlockOnReportsAnEscapedException) {
  auto thrower = []() -> asio::awaitable<int> {
    throw std::runtime_error("task broke");
    co_return 1;
  };
  auto r = block_on(thrower());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "task broke");
  // The worker survived it.
  EXPECT_TRUE(block_on(name_of_running_thread()));
}

TEST(Runtime, BlockOnRefusesARuntimeThread) {
  auto nested = []() -> asio::awaitable<std::string> {
    auto inner = block_on(name_of_running_thread());
    co_return inner ? std::string("ran nested") : inner.error();
  };
  auto r = block_on(nested());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "tavrin: block_on called on a runtime thread");
}

TEST(Runtime, ForkedChildStartsItsOwnAndParentKeepsWorking) {
  ASSERT_TRUE(runtime());
  EXPECT_EQ(in_child([] () -> std::string {
              if (runtime_started()) return "inherited runtime still in use";
              auto name = block_on(name_of_running_thread());
              if (!name) return "child runtime: " + name.error();
              if (named_workers() != static_cast<int>(cores())) return "wrong worker count";
              return {};
            }),
            "");
  auto name = block_on(name_of_running_thread());
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "tavrin-rt");
}

// UndefinedBehaviorSanitizer checks an object's dynamic type by reading its
// vtable, and the first time it meets a (vtable, type) pair it makes sure the
// memory is readable by writing it into a pipe. With no free descriptor that
// pipe cannot be made, and it reports a valid object as having an invalid
// vptr (the test below starves the process of descriptors on purpose; the
// report came from the error category of the failed start). Going once
// through the same path beforehand (build and tear down an io_context, throw
// and read the error), with descriptors to spare, lets the checker know those
// types, so that under the sanitizer the starved start is checked like any
// other code. Without the sanitizer this changes nothing the test looks at.
void meet_the_error_types_while_descriptors_are_free() {
  {
    // What the runtime builds and, after a failed start, tears down.
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    asio::steady_timer timer(ctx);
  }
  try {
    boost::asio::detail::throw_error(
        boost::system::error_code(EMFILE, boost::asio::error::get_system_category()), "warm-up");
  } catch (const boost::system::system_error& e) {
    (void)e.code().message();
  }
}

TEST(Runtime, FailedStartIsRememberedWithTheOsError) {
  EXPECT_EQ(in_child([] () -> std::string {
              meet_the_error_types_while_descriptors_are_free();
              // Leave no free descriptor, so the io_context cannot be built.
              const int lowest_free = ::dup(0);
              ::close(lowest_free);
              rlimit old{};
              ::getrlimit(RLIMIT_NOFILE, &old);
              rlimit tight = old;
              tight.rlim_cur = static_cast<rlim_t>(lowest_free);
              ::setrlimit(RLIMIT_NOFILE, &tight);
              auto first = runtime();
              ::setrlimit(RLIMIT_NOFILE, &old);
              if (first) return "started without descriptors";
              const std::string want =
                  "tavrin: failed to start tavrin-rt runtime: Too many open files";
              if (first.error() != want) return "first error: " + first.error();
              auto again = runtime();
              if (again || again.error() != want) return "second call did not fail the same way";
              auto task = block_on(name_of_running_thread());
              if (task || task.error() != want) return "block_on did not fail the same way";
              if (runtime_started() || named_workers() != 0) return "runtime marked started";
              return {};
            }),
            "");
}

}  // namespace
}  // namespace tavrin::net

namespace tavrin::net {
namespace {

// A task parked on an hour-long timer; `seen` gets the error code its wait
// ended with, so a test can tell cancellation from completion.
asio::awaitable<int> parked(std::shared_ptr<std::atomic<int>> seen) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  seen->store(ec == asio::error::operation_aborted ? 1 : 2);
  co_return 7;
}

TEST(WaitInterrupt, StopsAWaitAndCancelsTheTask) {
  auto seen = std::make_shared<std::atomic<int>>(0);
  int checks = 0;
  std::expected<int, WaitError> r;
  {
    // Says stop on its third call: the wait has sliced at least twice.
    WaitInterrupt stop([&checks] { return ++checks == 3; });
    r = wait_on(parked(seen));
    EXPECT_TRUE(stop.fired());
    // Sticky: a later wait under the same interrupt does not even start.
    auto again = std::make_shared<std::atomic<int>>(0);
    auto second = wait_on(parked(again));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, WaitError::kInterrupted);
    EXPECT_EQ(checks, 3);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, WaitError::kInterrupted);
  // The abandoned task is cancelled, not left parked for an hour. (Bounded
  // poll: a liveness check, not a speed one.)
  for (int i = 0; i < 1000 && seen->load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen->load(), 1);
  EXPECT_EQ(WaitInterrupt::current(), nullptr);
}

TEST(WaitInterrupt, ACheckThatNeverStopsChangesNothing) {
  int checks = 0;
  WaitInterrupt never([&checks] {
    ++checks;
    return false;
  });
  auto slow = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 3 * kInterruptSlice);
    co_await t.async_wait(asio::use_awaitable);
    co_return 42;
  };
  auto r = wait_on(slow());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_GE(checks, 1);
  EXPECT_FALSE(never.fired());
  // Nesting restores the outer interrupt.
  {
    WaitInterrupt inner([] { return false; });
    EXPECT_EQ(WaitInterrupt::current(), &inner);
  }
  EXPECT_EQ(WaitInterrupt::current(), &never);
}

}  // namespace
}  // namespace tavrin::net
