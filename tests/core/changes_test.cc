// Reading the whole L1 store (keys, key count), retracting own values, and
// the change journal and feed, against oracles built from live_elements().
#include "core/changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/beliefs.h"
#include "core/hash.h"
#include "core/identity.h"
#include "core/orset.h"
#include "core/state.h"

namespace tavrin {
namespace {

using Strings = std::vector<std::string>;
using Values = std::map<std::string, Strings>;

struct Writer {
  SigningKey key;
  std::string replica;
  explicit Writer(uint8_t fill) : key(SigningKey::from_seed(seed(fill))) {
    replica = to_hex(std::string_view(reinterpret_cast<const char*>(key.public_key().data()), 32)) +
              ":0000000000000001";
  }
  static Seed seed(uint8_t fill) {
    Seed s;
    s.fill(fill);
    return s;
  }
};

// key -> values, from the live elements alone.
template <class Store>
Values oracle(const Store& set) {
  Values out;
  for (const std::string& e : set.live_elements()) {
    const size_t sep = e.find('\0');
    out[e.substr(0, sep)].push_back(e.substr(sep + 1));
  }
  return out;
}

Strings oracle_keys(const Values& v, const std::string& prefix) {
  Strings out;
  for (const auto& [k, vals] : v) {
    if (k.starts_with(prefix)) out.push_back(k);
  }
  return out;
}

// The two L1 stores behind one interface: the v1 whole-state set and the
// signed store that replaced it.
struct V1Store {
  OrSet set;
  const Writer* w;
  explicit V1Store(const Writer& writer) : w(&writer) {}
  void put(const std::string& k, const std::string& v) { set.add_local(k, v, w->replica, w->key); }
  void remove(const std::string& k) { set.retire_own(k, w->replica, w->key); }
  void join(const V1Store& other) { set.merge(other.set); }
};

struct SignedStore {
  Beliefs set;
  const Writer* w;
  explicit SignedStore(const Writer& writer) : set(writer.replica), w(&writer) {}
  void put(const std::string& k, const std::string& v) { set.put(k, v, w->key); }
  void remove(const std::string& k) { set.remove(k, w->key); }
  void join(const SignedStore& other) { set.apply(other.set.delta_for(set.summary())); }
};

template <class Store>
class ChangesOf : public ::testing::Test {};
using Stores = ::testing::Types<V1Store, SignedStore>;
TYPED_TEST_SUITE(ChangesOf, Stores);

// Random puts and deletes by three writers on three stores, with joins
// between them; after each step the reading calls agree with the oracle and
// the journal names exactly the keys whose values changed.
TYPED_TEST(ChangesOf, ReadsAndJournalMatchTheOracleUnderRandomOperations) {
  const Writer writers[3] = {Writer(1), Writer(2), Writer(3)};
  TypeParam stores[3] = {TypeParam(writers[0]), TypeParam(writers[1]), TypeParam(writers[2])};
  for (TypeParam& s : stores) s.set.set_journaling(true);
  const Strings keys = {"a", "ab", "abc", "b", "b/x", "b/y", "c\xc3\xa9", "z"};
  const Strings prefixes = {"", "a", "ab", "b/", "c", "q", "z"};
  std::mt19937 rng(7);
  for (int step = 0; step < 600; ++step) {
    const size_t i = rng() % 3;
    TypeParam& store = stores[i];
    auto& set = store.set;
    const Values before = oracle(set);
    const std::string& key = keys[rng() % keys.size()];
    switch (rng() % 4) {
      case 0:
      case 1:
        store.put(key, std::to_string(rng() % 3));
        break;
      case 2:
        store.remove(key);
        break;
      default:
        store.join(stores[(i + 1 + rng() % 2) % 3]);
        break;
    }
    const Values after = oracle(set);
    std::set<std::string> changed;
    for (const auto& [k, v] : before) {
      auto it = after.find(k);
      if (it == after.end() || it->second != v) changed.insert(k);
    }
    for (const auto& [k, v] : after) {
      if (!before.contains(k)) changed.insert(k);
    }
    const Strings journal = set.take_changed_keys();
    // A put that rewrites the same value erases and re-adds the element:
    // the journal may name such a key, but must name every changed one.
    for (const std::string& k : changed) {
      EXPECT_TRUE(std::find(journal.begin(), journal.end(), k) != journal.end())
          << "step " << step << " missed " << k;
    }
    for (const std::string& k : journal) {
      EXPECT_TRUE(changed.contains(k) || before.contains(k)) << "step " << step << " " << k;
    }
    EXPECT_TRUE(std::is_sorted(journal.begin(), journal.end()));
    EXPECT_FALSE(set.has_changes());
    EXPECT_EQ(set.key_count(), after.size());
    for (const std::string& p : prefixes) EXPECT_EQ(set.keys(p), oracle_keys(after, p)) << p;
    for (const std::string& k : keys) EXPECT_EQ(set.has_key(k), after.contains(k));
  }
}

TEST(Changes, RetireOwnLeavesOthersValuesAndTravelsByMerge) {
  const Writer alice(1), bob(2);
  OrSet a, b;
  a.add_local("plan", "alice's", alice.replica, alice.key);
  b.add_local("plan", "bob's", bob.replica, bob.key);
  a.merge(b);
  b.merge(a);
  ASSERT_EQ(b.values_for_key("plan"), (Strings{"alice's", "bob's"}));
  a.retire_own("plan", alice.replica, alice.key);
  EXPECT_EQ(a.values_for_key("plan"), Strings{"bob's"});
  b.merge(a);  // the signed tombstone removes it on the other replica too
  EXPECT_EQ(b.values_for_key("plan"), Strings{"bob's"});
  b.retire_own("plan", bob.replica, bob.key);
  a.merge(b);
  EXPECT_FALSE(a.has_key("plan"));
  EXPECT_EQ(a.key_count(), 0u);
  // A key with no own value: nothing to retire, nothing changes.
  const std::string root = a.encode_state();
  a.retire_own("plan", alice.replica, alice.key);
  EXPECT_EQ(a.encode_state(), root);
}

TYPED_TEST(ChangesOf, KeysIgnoreAPrefixReachingIntoValues) {
  const Writer w(1);
  TypeParam store(w);
  store.put("k", "v");
  EXPECT_EQ(store.set.keys(std::string("k\0v", 3)), Strings{});
  EXPECT_EQ(store.set.keys("k"), Strings{"k"});
}

BlackboardState state_of(const Writer& w) {
  BlackboardState st;
  st.beliefs.set_own_replica(w.replica);
  return st;
}

TEST(Changes, FeedQueuesEachLockSectionsChangesInOrderToMatchingSubscriptions) {
  const Writer w(1);
  SharedState shared{state_of(w)};
  auto jobs = shared.subscribe("job/").value();
  auto all = shared.subscribe("").value();
  auto put = [&](const char* k, const char* v) {
    auto g = shared.lock();
    (*g)->beliefs.put(k, v, w.key);
  };
  put("job/1", "a");
  put("other", "x");
  put("job/1", "b");
  {
    auto g = shared.lock();
    (*g)->beliefs.remove("job/1", w.key);
  }
  auto got = jobs->take(std::chrono::milliseconds(0)).value();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "job/1");
  EXPECT_EQ(got[0].values, Strings{"a"});
  EXPECT_EQ(got[1].values, Strings{"b"});
  EXPECT_EQ(got[2].values, Strings{});
  EXPECT_EQ(all->take(std::chrono::milliseconds(0)).value().size(), 4u);
  // Nothing queued: the wait lasts its limit and returns nothing.
  EXPECT_TRUE(jobs->take(std::chrono::milliseconds(5)).value().empty());

  // A closed subscription hands out what it holds, then nothing; once every
  // subscription is closed the journal is off again.
  put("job/2", "c");
  jobs->close();
  EXPECT_EQ(jobs->take(std::chrono::milliseconds(0)).value().size(), 1u);
  EXPECT_FALSE(jobs->take(std::chrono::milliseconds(1000)).has_value());
  shared.close_subscriptions();
  EXPECT_EQ(all->take(std::chrono::milliseconds(0)).value().size(), 1u);  // job/2
  EXPECT_FALSE(all->take(std::chrono::milliseconds(1000)).has_value());
  put("job/3", "d");
  auto g = shared.lock();
  EXPECT_FALSE((*g)->beliefs.has_changes());
}

TEST(Changes, TakeWakesWhenAnotherThreadChangesAKey) {
  const Writer w(1);
  SharedState shared{state_of(w)};
  auto sub = shared.subscribe("").value();
  std::thread writer([&] {
    auto g = shared.lock();
    (*g)->beliefs.put("k", "v", w.key);
  });
  std::vector<Change> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.empty() && std::chrono::steady_clock::now() < deadline) {
    got = sub->take(std::chrono::milliseconds(1000)).value();
  }
  writer.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "k");
}

}  // namespace
}  // namespace tavrin
