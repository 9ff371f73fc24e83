/*
 * Tests that CrashReport, used as the completion handler of co_spawn, writes one line to its sink
 * for each coroutine that ends by throwing. The line names the coroutine and carries the
 * exception's message, or "unknown exception" when the thrown value is not a std::exception.
 * Coroutines that finish normally write nothing, and one throwing coroutine does not stop the
 * others on the same io_context. describe_exception turns a null pointer into an empty string.
 */
#include "net/crash.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::net {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> finishes(int& ran) {
  ++ran;
  co_return;
}

asio::awaitable<void> throws(int& ran) {
  ++ran;
  throw std::runtime_error("queue broke");
  co_return;
}

asio::awaitable<void> throws_a_number(int& ran) {
  ++ran;
  // An int carries no message, so the report falls back to "unknown exception".
  throw 42;
  co_return;
}

TEST(CrashReport, NamesTheCoroutineAndTheExceptionAndLetsTheOthersRun) {
  asio::io_context ioc;
  std::vector<std::string> lines;
  auto sink = [&lines](const std::string& line) { lines.push_back(line); };
  int ran = 0;
  asio::co_spawn(ioc, throws(ran), CrashReport("writer", sink));
  asio::co_spawn(ioc, finishes(ran), CrashReport("reader", sink));
  asio::co_spawn(ioc, throws_a_number(ran), CrashReport("fetch", sink));
  // run returns only after all three coroutines have ended, which is why ran must reach 3 and the
  // reader writes no line.
  ioc.run();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"writer ended by an internal error: queue broke",
                                      "fetch ended by an internal error: unknown exception"}));
}

TEST(DescribeException, IsEmptyForNoException) {
  EXPECT_EQ(describe_exception(nullptr), "");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::logic_error("x"))), "x");
}

}  // namespace
}  // namespace tavrin::net
