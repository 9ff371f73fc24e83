/*
 * These tests check SharedState's lock, whose result can be tested as a boolean, dereferenced to
 * reach the state, and asked for error(). An exception that leaves a scope while a guard is held
 * poisons the state for good. A guard taken and released during unwinding of an unrelated
 * exception does not poison it. Concurrent holders are serialised, so no increments are lost.
 */
#include "core/state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

TEST(SharedState, ExceptionWhileHeldPoisonsTheLock) {
  SharedState shared{BlackboardState{}};
  {
    auto g = shared.lock();
    ASSERT_TRUE(g);
    (*g)->acfa.room_f = 3;
  }
  // The first block ends normally, so dropping its guard must leave the state usable.
  EXPECT_FALSE(shared.poisoned());
  try {
    auto g = shared.lock();
    ASSERT_TRUE(g);
    (*g)->acfa.room_f = 4;
    throw std::runtime_error("half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.poisoned());
  // Poisoning is sticky: each later lock fails, and its error message contains "poisoned".
  for (int i = 0; i < 2; ++i) {  // and it stays poisoned
    auto again = shared.lock();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("poisoned"), std::string::npos);
  }
}

TEST(SharedState, ExceptionBeforeTakingTheLockDoesNotPoison) {
  SharedState shared{BlackboardState{}};
  try {
    // The destructor runs while the thrown exception is already in flight, so both taking and
    // dropping the guard happen during unwinding.
    struct Unwinder {
      SharedState* s;
      ~Unwinder() {
        // Taken and released during unwinding of an unrelated exception.
        auto g = s->lock();
        EXPECT_TRUE(g);
      }
    } u{&shared};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(shared.poisoned());
}

TEST(SharedState, SerialisesHolders) {
  SharedState shared{BlackboardState{}};
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto g = shared.lock();
        (*g)->acfa.room_f += 1;  // a plain, non-atomic read-modify-write
      }
    });
  }
  for (auto& t : threads) t.join();
  // The total assumes room_f starts at 1 in a default BlackboardState: 1 + 4 × 20000 = 80001. A
  // lost update between threads would leave it lower.
  EXPECT_EQ((*shared.lock())->acfa.room_f, 1u + kThreads * kRounds);
}

}  // namespace
}  // namespace tavrin
