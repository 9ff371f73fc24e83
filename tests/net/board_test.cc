/*
 * Tests Board: how it admits and refuses puts, how it offloads large values to a blob store and
 * brings them back on get and take, the hello and seal that sync_config builds, the reconnect
 * backoff and how a stop ends it, close and abandon, trust evidence, tensor submission and
 * resolution, checkpoints, and the kFault every call reports once the shared state is poisoned.
 * Boards are opened with no_env, so only the Arguments configure them. Tests that start sync tasks
 * run inside in_child and collect each problem as a line of a report string, which must come back
 * empty.
 */
#include "net/board.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/trust.h"
#include "net/runtime.h"
#include "tests/core/shield_support.h"
#include "tests/net/stub_server.h"
#include "tests/net/support.h"

namespace tavrin::net {
namespace {

using testing::closed_port;
using testing::in_child;

// An environment lookup that finds nothing for any name, so no variable can fill in a setting the
// Arguments leave out.
std::optional<std::string> no_env(const char*) { return std::nullopt; }

TEST(Board, AdmitRefusesInvalidPairsByName) {
  // No r2_url is set here, so a value over the payload limit cannot be offloaded and must be
  // refused.
  Board b = Board::open(Arguments{}, no_env);
  const std::string root = *b.root();
  struct Case {
    std::string key, value, error;
  };
  // Each case breaks exactly one rule, and its message names that rule; the last case is one byte
  // over the 15240-byte limit.
  const Case cases[] = {
      {"", "v", "rejected contribution: EmptyKey"},
      {std::string("a\0b", 3), "v", "rejected contribution: SeparatorInKey"},
      {"line\n", "v", "rejected contribution: ControlCharInKey"},
      {"k", std::string("v\0", 2), "rejected contribution: SeparatorInValue"},
      // The separator test comes before any offload, whatever the size.
      {"k", std::string(20000, 'x') + std::string(1, '\0'),
       "rejected contribution: SeparatorInValue"},
      {"k", std::string(15241, 'x'),
       "value 15241 bytes exceeds MAX_PAYLOAD_BYTES (15240); set r2_url to offload"},
  };
  for (const Case& c : cases) {
    auto r = b.put(c.key, c.value);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind, Failure::kRefused);
    EXPECT_EQ(r.error().message, c.error);
  }
  // An unchanged root shows that none of the refused puts wrote anything.
  EXPECT_EQ(*b.root(), root);
  // A value of exactly the limit is kept inline, and put returns the root that results from the
  // write.
  auto inline_value = b.put("k", std::string(15240, 'x'));
  ASSERT_TRUE(inline_value);
  EXPECT_EQ(*b.get("k"), std::vector<std::string>{std::string(15240, 'x')});
  EXPECT_EQ(*inline_value, *b.root());
}

TEST(Board, OffloadsLargeValuesAndRestoresThem) {
  // The store and the Arguments share the key "k", so the board's uploads are accepted.
  testing::BlobStore store("k");
  Arguments a;
  a.r2_url = store.server.url();
  a.api_key = "k";
  a.seal_secret = "s";
  Board b = Board::open(a, no_env);
  const std::string big(20000, 'b');
  ASSERT_TRUE(b.put("doc", big));
  EXPECT_EQ(*b.get("doc"), std::vector<std::string>{big});
  // The replica holds a JSON reference in place of the 20000 bytes; get restores the value from
  // the store.
  auto stored = b.replica().values("doc");
  ASSERT_TRUE(stored);
  const auto ref = nlohmann::json::parse((*stored)[0]);
  EXPECT_EQ(ref["type"], "blob_ref");
  EXPECT_EQ(ref["sealed"], true);
  EXPECT_EQ(ref["size"], 20000);
}

TEST(Board, SyncConfigCarriesTheHelloAndTheRoomKey) {
  Arguments a;
  a.api_key = "key";
  a.relay_url = "ws://127.0.0.1:9/ws";
  a.seal_secret = "secret";
  a.r2_url = "file:///tmp/x";
  Board b = Board::open(a, no_env);
  // Nothing is requested for room_f, so the hello carries the pin the state already holds, which
  // is 1 on a fresh board.
  auto cfg = b.sync_config("room-1", std::nullopt);
  ASSERT_TRUE(cfg);
  const auto hello = nlohmann::json::parse(cfg->hello);
  EXPECT_EQ(hello["api_key"], "key");
  EXPECT_EQ(hello["node_id"].get<uint64_t>(), b.replica().node_num());
  EXPECT_EQ(hello["pubkey"], b.replica().identity.public_hex);
  EXPECT_EQ(hello["room"], "room-1");
  EXPECT_EQ(hello["room_f"], 1);
  // The relay checks that the node number is the one the key certifies.
  EXPECT_EQ(load_be64(sha256(*from_hex(hello["pubkey"].get<std::string>())).data()),
            hello["node_id"].get<uint64_t>());
  EXPECT_EQ(cfg->relay_url, "ws://127.0.0.1:9/ws");
  ASSERT_TRUE(cfg->seal);
  EXPECT_EQ(cfg->seal->secret, "secret");
  EXPECT_EQ(cfg->seal->room, "room-1");
  EXPECT_EQ(cfg->blob_url, "file:///tmp/x");
  // The config carries the replica's own state handle, so the sync task works on the same state
  // the board reads.
  EXPECT_EQ(cfg->state, b.replica().state);

  // Without a seal_secret the config has no seal.
  Board plain = Board::open(Arguments{.relay_url = "ws://127.0.0.1:9/ws"}, no_env);
  EXPECT_FALSE(plain.sync_config("r", std::nullopt)->seal);
}

TEST(Board, RoomFPinIsBoundedByKnownKeys) {
  struct Case {
    size_t keys;
    std::optional<uint64_t> requested;
    uint32_t initial, want;
  };
  // The wants fit min(32, max(1, min(requested, (keys − 3) / 2))), and the current pin is kept
  // when nothing is requested; for example, 9 keys with a request of 5 give (9 − 3) / 2 = 3, and
  // 200 keys with a request of 99 are capped at 32.
  const Case cases[] = {
      {1, 5, 1, 1},  {13, 5, 1, 5},  {9, 5, 1, 3},        {9, 0, 4, 1},
      {9, std::nullopt, 4, 4},       {200, 99, 1, 32},    {3, 7, 1, 1},
      {2, std::nullopt, 7, 7},
  };
  Arguments a;
  a.relay_url = "ws://127.0.0.1:9/ws";
  for (const Case& c : cases) {
    Board b = Board::open(a, no_env);
    {
      auto st = b.replica().state->lock();
      (*st)->acfa.room_f = c.initial;
      // The loop starts at the directory's current size, so the total comes to c.keys, counting
      // entries that were already there.
      for (size_t i = (*st)->key_directory.size(); i < c.keys; ++i) {
        (*st)->key_directory.emplace(i + 1000, PublicKey{});
      }
    }
    auto cfg = b.sync_config("r", c.requested);
    ASSERT_TRUE(cfg);
    // The pin is checked in the hello and also in the state, because sync_config writes the
    // bounded value back.
    EXPECT_EQ(nlohmann::json::parse(cfg->hello)["room_f"], c.want) << c.keys << " keys";
    auto st = b.replica().state->lock();
    EXPECT_EQ((*st)->acfa.room_f, c.want);
  }
}

TEST(Board, PoisonedStateIsAFault) {
  Arguments a;
  a.relay_url = "ws://127.0.0.1:9/ws";
  Board b = Board::open(a, no_env);
  // Poisoning the guarded state makes each call below fail with kFault, not kRefused.
  b.replica().state->lock()->poison();
  for (auto r : {b.root().error(), b.put("k", "v").error(), b.get("k").error(),
                 b.connect("r", std::nullopt).error()}) {
    EXPECT_EQ(r.kind, Failure::kFault);
  }
}

// The reconnect policy against a relay that is not there: each failure
// writes the line and doubles the wait, from 1000 ms.
TEST(RunTask, UnreachableRelayRetriesWithDoublingDelays) {
  const std::string report = in_child([]() -> std::string {
    Arguments a;
    // closed_port supplies a port where connecting fails right away, so each attempt ends at once
    // and only the backoff spaces them.
    a.relay_url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws";
    Board b = Board::open(a, no_env);
    auto cfg = b.sync_config("r", std::nullopt);
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines;
    };
    // The callback holds Seen through a shared_ptr, so it stays valid for as long as the sync task
    // still calls the callback.
    auto seen = std::make_shared<Seen>();
    auto started = start_sync(*cfg, [seen](const std::string& line) {
      std::lock_guard lock(seen->mu);
      seen->lines.emplace_back(line, std::chrono::steady_clock::now());
      seen->cv.notify_all();
    });
    if (!started) return started.error();
    std::unique_lock lock(seen->mu);
    // Twenty seconds easily covers the 1000 ms and 2000 ms waits that separate the first three
    // lines.
    if (!seen->cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen->lines.size() >= 3; })) {
      return "fewer than three lines";
    }
    std::string out;
    const std::string suffixes[] = {"; reconnecting in 1000ms", "; reconnecting in 2000ms",
                                    "; reconnecting in 4000ms"};
    for (int i = 0; i < 3; ++i) {
      const std::string& l = seen->lines[i].first;
      if (!l.starts_with("tavrin: sync dropped: connect to 127.0.0.1:") ||
          !l.ends_with(suffixes[i])) {
        out += "unexpected line: " + l + "\n";
      }
    }
    // The attempts are spaced by the announced waits (each attempt itself
    // fails at once on loopback).
    const auto gap = [&](int i) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(seen->lines[i + 1].second -
                                                                   seen->lines[i].second)
          .count();
    };
    // Only lower bounds are checked, so a slow machine cannot fail the test; the third gap is not
    // checked.
    if (gap(0) < 1000 || gap(1) < 2000) out += "attempts came early";
    return out;
  });
  EXPECT_EQ(report, "");
}

// A stop request reaches a task that waits to try again, and the control
// shows what the task went through.
TEST(RunTask, StopRequestEndsTheTaskDuringItsWait) {
  const std::string report = in_child([]() -> std::string {
    Arguments a;
    // The URL carries user:pw, and the status must report the relay without the password.
    a.relay_url = "ws://user:pw@127.0.0.1:" + std::to_string(closed_port()) + "/ws";
    Board b = Board::open(a, no_env);
    if (auto r = b.connect("r", std::nullopt); !r) return r.error().message;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The status is polled every 10 ms until the task is between attempts, giving up after 20
    // seconds.
    while (b.status()->state != SyncState::kBackingOff) {
      if (std::chrono::steady_clock::now() > until) return "never backed off";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const SyncStatus before = *b.status();
    std::string out;
    if (before.room != "r") out += "room " + before.room + "\n";
    if (before.relay_url.find("pw") != std::string::npos) out += "credentials shown\n";
    if (!before.last_error ||
        before.last_error->find("connect to 127.0.0.1") == std::string::npos) {
      out += "no last error\n";
    }
    if (!before.last_error_at) out += "no error time\n";
    // The wait is a second; the stop must cut it short.
    const auto start = std::chrono::steady_clock::now();
    b.close(std::chrono::milliseconds(5000));
    const auto took = std::chrono::steady_clock::now() - start;
    // 900 ms is below the 1000 ms first wait, so a close that let the retry timer run out would
    // fail here.
    if (took > std::chrono::milliseconds(900)) out += "the stop waited for the retry\n";
    if (b.status()->state != SyncState::kClosed) out += "not closed\n";
    return out;
  });
  EXPECT_EQ(report, "");
}

TEST(Board, ConnectChecksTheRoomAndTheRelay) {
  Arguments a;
  a.relay_url = "ws://127.0.0.1:9/ws";
  Board b = Board::open(a, no_env);
  // The empty room and one of kMaxRoomBytes + 1 bytes sit on either side of the allowed range; the
  // message states it as 1 to 256 bytes.
  for (const std::string& room : {std::string(), std::string(proto::kMaxRoomBytes + 1, 'x')}) {
    auto r = b.sync_config(room, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Failure::kRefused);
    EXPECT_NE(r.error().message.find("1 to 256 bytes"), std::string::npos);
  }
  EXPECT_TRUE(b.sync_config(std::string(proto::kMaxRoomBytes, 'x'), std::nullopt));
  // A refused call changes nothing, the room_f pin included.
  ASSERT_FALSE(b.sync_config("", 7));
  EXPECT_EQ((*b.replica().state->lock())->acfa.room_f, kDefaultRoomF);
  // With no relay_url and nothing from the environment, the refusal points to the TAVRIN_RELAY_URL
  // variable.
  auto none = Board::open(Arguments{}, no_env).sync_config("r", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("TAVRIN_RELAY_URL"), std::string::npos);
}

TEST(Board, GetWarnsOncePerValueThatStaysAReference) {
  // Three writers offload a value each under one key; once merged, a reader
  // whose store is gone holds three references and is told about each.
  testing::BlobStore store("k");
  Arguments w;
  w.r2_url = store.server.url();
  w.api_key = "k";
  // The reader has no r2_url, so it cannot fetch any of the writers' offloaded values.
  Board reader = Board::open(Arguments{}, no_env);
  for (char c : {'a', 'b', 'c'}) {
    // A new writer is opened for each letter, so each one signs its own value under "doc" and all
    // three survive the merge as separate values.
    Board writer = Board::open(w, no_env);
    ASSERT_TRUE(writer.put("doc", std::string(20000, c)));
    auto theirs = writer.replica().state->lock();
    auto mine = reader.replica().state->lock();
    ASSERT_TRUE(theirs && mine);
    (*mine)->beliefs.apply((*theirs)->beliefs.whole());
  }
  ASSERT_TRUE(reader.put("doc", "inline"));  // the reader's own value: no warning
  std::vector<std::string> warnings;
  auto values = reader.get("doc", &warnings);
  ASSERT_TRUE(values);
  // Four values: the three references that could not be restored, plus the reader's inline value.
  EXPECT_EQ(values->size(), 4u);
  EXPECT_EQ(warnings.size(), 3u);
  for (const auto& line : warnings) {
    EXPECT_TRUE(line.starts_with("get(\"doc\"): ")) << line;
    EXPECT_NE(line.find("no r2_url"), std::string::npos) << line;
  }
  // The same values with nobody asking for warnings.
  EXPECT_EQ(*reader.get("doc"), *values);
}

TEST(Board, EvidenceIsSignedAsThisReplicaAndWeighsOnTheMean) {
  Board b = Board::open(Arguments{}, no_env);
  const std::vector<std::pair<std::string, double>> contributions = {{"p", 10.0}, {"q", 0.0}};
  // With no evidence, every weight is equal, so the mean is (10 + 0) / 2 = 5.
  EXPECT_EQ(*b.trust_weighted_mean(contributions), 5.0);  // equal trust: the plain mean
  ASSERT_TRUE(b.record_evidence("p", "integrity", 1.0));
  {
    auto st = b.replica().state->lock();
    // Evidence is stored by peer, then dimension, then the public key of the observer that signed
    // it.
    const Evidence& e = (*st)->trust.peers.at("p").at("integrity").at(
        b.replica().identity.public_hex);
    EXPECT_EQ(e.value, 1.0);
    EXPECT_NE(e.signature, Signature{});
  }
  const double mean = *b.trust_weighted_mean(contributions);
  EXPECT_LT(mean, 5.0);  // p, the one with the larger value, now weighs less
  EXPECT_GT(mean, 0.0);
}

TEST(Board, EvidenceBeyondTheObserversBoundIsRefused) {
  Board b = Board::open(Arguments{}, no_env);
  // This fills the observer's quota with distinct (peer, dimension) pairs.
  for (size_t i = 0; i < kMaxEntriesPerObserver; ++i) {
    ASSERT_TRUE(b.record_evidence("peer-" + std::to_string(i), "model", 1.0)) << i;
  }
  auto r = b.record_evidence("one-more", "model", 1.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::kRefused);
  EXPECT_EQ(r.error().message, "record_evidence(): this replica already holds evidence on " +
                                   std::to_string(kMaxEntriesPerObserver) +
                                   " (peer, dimension) pairs, the most it keeps");
  // A pair already held still takes more.
  EXPECT_TRUE(b.record_evidence("peer-0", "model", 1.0));
}

TEST(Board, SubmitRefusesASecondVectorForTheRoundAndEquivocateConvicts) {
  Board b = Board::open(Arguments{}, no_env);
  const std::vector<double> one = {1.0, 2.0}, two = {3.0};
  // The result is a 64-character hex digest.
  auto first = b.submit_tensor("temperature", one, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_TRUE(from_hex(*first));
  EXPECT_EQ(*b.submit_tensor("temperature", one, 4), *first);  // the same vector again
  // Only one vector is allowed per round, whatever the name, so the second vector is refused and
  // the message names the first one.
  auto second = b.submit_tensor("humidity", two, 4);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Failure::kRefused);
  EXPECT_NE(second.error().message.find("temperature"), std::string::npos)
      << second.error().message;
  EXPECT_TRUE(b.convicted()->empty());

  const std::string before = *b.root_acfa();
  // equivocate pushes through the second vector anyway, which changes the ACFA root and convicts
  // this replica's own node.
  auto forced = b.equivocate(two, 4);
  ASSERT_TRUE(forced);
  EXPECT_NE(*forced, *first);
  EXPECT_NE(*b.root_acfa(), before);
  EXPECT_EQ(*b.convicted(), std::vector<uint64_t>{b.replica().node_num()});
}

// The signers' contributions for round 1, placed in the board's state with
// their keys, as a sync would have brought them.
void place_round(const Board& b, const std::vector<testing_support::Signer>& signers,
                 const std::vector<int64_t>& values) {
  // If the lock fails, ASSERT_TRUE returns from this void helper, and the calling test is marked
  // failed.
  auto st = b.replica().state->lock();
  ASSERT_TRUE(st);
  for (const auto& s : signers) {
    testing_support::place((*st)->acfa, s.sign(1, values));
    s.enrol((*st)->key_directory);
  }
}

TEST(Board, ResolveGivesValueUnitsOrSaysWhyNot) {
  Board b = Board::open(Arguments{}, no_env);
  // Before any contribution, resolve still succeeds and returns a 64-character root, with a
  // shortfall in place of an aggregate.
  auto unseen = b.resolve(1, 0);
  ASSERT_TRUE(unseen);
  EXPECT_FALSE(unseen->aggregate);
  ASSERT_TRUE(unseen->shortfall);
  EXPECT_NE(unseen->shortfall->find("no contribution for the round"), std::string::npos);
  EXPECT_EQ(unseen->root.size(), 64u);

  // Contributions are fixed point with 65536 per unit, so 98304 / 65536 = 1.5 and -1 / 65536 =
  // -2^-16.
  place_round(b, testing_support::make_signers(3), {98304, -1});  // 1.5, -2^-16
  auto full = b.resolve(1, 0);
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->aggregate);
  // Three signers send identical vectors, so the aggregate is that vector converted to units.
  EXPECT_EQ(*full->aggregate, (std::vector<double>{1.5, -1.0 / 65536}));
  EXPECT_FALSE(full->shortfall);
  EXPECT_NE(full->root, unseen->root);

  // Too few for a larger f: the reason gives the numbers.
  auto few = b.resolve(1, 1);
  ASSERT_TRUE(few);
  EXPECT_FALSE(few->aggregate);
  ASSERT_TRUE(few->shortfall);
  EXPECT_EQ(*few->shortfall,
            "no aggregate for round 1: 3 of its 3 contributions are eligible (one verified "
            "vector per unconvicted signer), and f=1 needs at least f + 3 = 4");
}

TEST(Board, ResolveCheckedGivesResolvesAggregateInValueUnits) {
  Board b = Board::open(Arguments{}, no_env);
  epistemic::ResolveCheckedArgs a;
  a.name = "temperature";
  a.f = 0;
  // With nothing placed yet, the checked resolve reports a shortfall and is not authoritative.
  auto none = b.resolve_checked(a);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->resolved.aggregate);
  EXPECT_FALSE(none->authoritative);
  EXPECT_TRUE(none->resolved.shortfall);

  // 65536 * 3 in fixed point is 3.0.
  place_round(b, testing_support::make_signers(3), {98304, 65536 * 3});
  const auto plain = *b.resolve(1, 0);
  auto checked = b.resolve_checked(a);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(checked->resolved.aggregate);
  EXPECT_EQ(*checked->resolved.aggregate, (std::vector<double>{1.5, 3.0}));
  // The checked resolve must agree with the plain resolve of the same round on both the root and
  // the convictions.
  EXPECT_EQ(checked->resolved.root, plain.root);
  EXPECT_EQ(checked->resolved.convicted, plain.convicted);
  EXPECT_FALSE(checked->resolved.shortfall);
}

TEST(Board, CheckpointsAndEscalationsAnswerWithoutAnyRound) {
  Board b = Board::open(Arguments{}, no_env);
  // There is nothing to resume before the first checkpoint; each checkpoint then adds one stamp.
  EXPECT_FALSE(*b.resume_from_checkpoint());
  const uint64_t stamps = *b.checkpoint_stamps();
  ASSERT_TRUE(b.checkpoint());
  EXPECT_EQ(*b.checkpoint_stamps(), stamps + 1);
  EXPECT_TRUE(*b.resume_from_checkpoint());
  EXPECT_TRUE(b.pending_escalations()->empty());
  // No escalation is pending, so grounding an unknown id reports false without failing.
  EXPECT_FALSE(*b.ground_escalation(12345, true, 0));
  EXPECT_TRUE(b.record_reverify_outcome("temperature", true, 0));
}

TEST(Board, ResolveWireRefusesWhatDoesNotDecode) {
  // A one-byte input that fails to decode is refused, not treated as a fault.
  auto r = Board::resolve_wire("\xff", {}, 1, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::kRefused);
  EXPECT_EQ(r.error().message, "undecodable shield state");
}

TEST(Board, TakeRestoresOffloadedValuesOfChanges) {
  testing::BlobStore store("k");
  Arguments a;
  a.r2_url = store.server.url();
  a.api_key = "k";
  Board b = Board::open(a, no_env);
  // Subscribing before the put makes sure the change is queued for take.
  auto sub = b.subscribe("doc");
  ASSERT_TRUE(sub);
  const std::string big(20000, 'z');
  ASSERT_TRUE(b.put("doc", big));
  std::vector<std::string> warnings;
  // take waits up to 1000 ms for the change and returns the restored value, not the stored
  // reference.
  auto taken = b.take(**sub, std::chrono::milliseconds(1000), &warnings);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(*taken);
  ASSERT_EQ((*taken)->size(), 1u);
  EXPECT_EQ((**taken)[0].key, "doc");
  EXPECT_EQ((**taken)[0].values, std::vector<std::string>{big});
  EXPECT_TRUE(warnings.empty());
  (*sub)->close();
  // Once the subscription is closed and drained, take returns an empty optional right away,
  // without an error.
  auto drained = b.take(**sub, std::chrono::milliseconds(0), &warnings);
  ASSERT_TRUE(drained);
  EXPECT_FALSE(*drained);
}

TEST(Board, CloseIsFinalAndRefusesConnect) {
  Arguments a;
  a.relay_url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws";
  Board b = Board::open(a, no_env);
  EXPECT_EQ(b.state_name(), "not connected");
  EXPECT_FALSE(b.closed());
  // A zero timeout still marks the board closed at once.
  b.close(std::chrono::milliseconds(0));
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(b.state_name(), "closed");
  auto r = b.connect("r", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Failure::kRefused);
  EXPECT_EQ(r.error().message, "Blackboard is closed");
  // After close, status reports an error, not a state.
  EXPECT_FALSE(b.status());
}

// connect and close from two threads: every connect either comes before the
// close (and its task is told to stop) or is refused.
TEST(Board, CloseOnAnotherThreadStopsOrRefusesEachConnect) {
  const std::string report = in_child([]() -> std::string {
    Arguments a;
    a.relay_url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws";
    Board b = Board::open(a, no_env);
    constexpr int kTries = 20;
    int started = 0, refused = 0;
    std::string out;
    // The connector thread races the close on the main thread; each connect outcome is counted, so
    // none can go missing.
    std::thread connector([&] {
      for (int i = 0; i < kTries; ++i) {
        auto r = b.connect("room-" + std::to_string(i), std::nullopt);
        if (r) {
          ++started;
        } else if (r.error().message == "Blackboard is closed") {
          ++refused;
        } else {
          out += "unexpected failure: " + r.error().message + "\n";
        }
      }
    });
    b.close(std::chrono::milliseconds(2000));
    connector.join();
    if (started + refused != kTries) out += "lost a connect\n";
    // The board's own state is closed even if a task it started is still ending.
    if (b.state_name() != "closed") out += "state " + b.state_name() + "\n";
    // A task started before the close was asked to stop: it ends by itself.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop ends either when status reports kClosed or when it returns an error, as it does
    // once the board is closed.
    while (b.status() && b.status()->state != SyncState::kClosed) {
      if (std::chrono::steady_clock::now() > until) return out + "a task never stopped";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  });
  EXPECT_EQ(report, "");
}

TEST(Board, CreateRefusesAPathHoldingNul) {
  Arguments a;
  // The length 7 is given explicitly so the embedded NUL stays in the string.
  a.path = std::string("dir/a\0b", 7);
  auto refused = Board::create(a, no_env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::kRefused);
  EXPECT_EQ(refused.error().message, "path must not contain U+0000 (NUL)");
  // Default Arguments create a board with no path problems.
  EXPECT_TRUE(Board::create(Arguments{}, no_env));
}

TEST(Board, AbandonEndsEverySubscription) {
  Board b = Board::open(Arguments{}, no_env);
  auto one = b.subscribe("a");
  // An empty key is an allowed subscription, and abandon closes it too.
  auto two = b.subscribe("");
  ASSERT_TRUE(one && two);
  b.abandon();
  EXPECT_TRUE((*one)->closed());
  EXPECT_TRUE((*two)->closed());
  EXPECT_FALSE(b.closed());  // not a close(): the log stays held
}

TEST(Board, PoisonedStateIsAFaultForEveryLayer) {
  Board b = Board::open(Arguments{}, no_env);
  b.replica().state->lock()->poison();
  const std::vector<double> v = {1.0};
  const std::vector<std::pair<std::string, double>> c = {{"p", 1.0}};
  epistemic::ResolveCheckedArgs args;
  args.name = "x";
  // Every layer above the replica reports the poisoned state as kFault.
  for (const Failure& f :
       {b.record_evidence("p", "model", 1.0).error(), b.trust_weighted_mean(c).error(),
        b.submit_tensor("t", v, 1).error(), b.equivocate(v, 1).error(), b.resolve(1, 1).error(),
        b.root_acfa().error(), b.convicted().error(), b.resolve_checked(args).error(),
        b.pending_escalations().error(), b.checkpoint().error(),
        b.checkpoint_stamps().error()}) {
    EXPECT_EQ(f.kind, Failure::kFault) << f.message;
  }
}

}  // namespace
}  // namespace tavrin::net
