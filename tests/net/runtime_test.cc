#include "net/runtime.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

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
