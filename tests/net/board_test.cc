#include "net/board.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "net/runtime.h"
#include "tests/net/stub_server.h"
#include "tests/net/support.h"

namespace tavrin::net {
namespace {

using testing::closed_port;
using testing::in_child;

std::optional<std::string> no_env(const char*) { return std::nullopt; }

TEST(Board, AdmitRefusesInvalidPairsByName) {
  Board b = Board::open(Arguments{}, no_env);
  const std::string root = *b.root();
  struct Case {
    std::string key, value, error;
  };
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
  EXPECT_EQ(*b.root(), root);
  auto inline_value = b.put("k", std::string(15240, 'x'));
  ASSERT_TRUE(inline_value);
  EXPECT_EQ(*b.get("k"), std::vector<std::string>{std::string(15240, 'x')});
  EXPECT_EQ(*inline_value, *b.root());
}

TEST(Board, OffloadsLargeValuesAndRestoresThem) {
  testing::BlobStore store("k");
  Arguments a;
  a.r2_url = store.server.url();
  a.api_key = "k";
  a.seal_secret = "s";
  Board b = Board::open(a, no_env);
  const std::string big(20000, 'b');
  ASSERT_TRUE(b.put("doc", big));
  EXPECT_EQ(*b.get("doc"), std::vector<std::string>{big});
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
  EXPECT_EQ(cfg->state, b.replica().state);

  Board plain = Board::open(Arguments{.relay_url = "ws://127.0.0.1:9/ws"}, no_env);
  EXPECT_FALSE(plain.sync_config("r", std::nullopt)->seal);
}

TEST(Board, RoomFPinIsBoundedByKnownKeys) {
  struct Case {
    size_t keys;
    std::optional<uint64_t> requested;
    uint32_t initial, want;
  };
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
      for (size_t i = (*st)->key_directory.size(); i < c.keys; ++i) {
        (*st)->key_directory.emplace(i + 1000, PublicKey{});
      }
    }
    auto cfg = b.sync_config("r", c.requested);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(nlohmann::json::parse(cfg->hello)["room_f"], c.want) << c.keys << " keys";
    auto st = b.replica().state->lock();
    EXPECT_EQ((*st)->acfa.room_f, c.want);
  }
}

TEST(Board, PoisonedStateIsAFault) {
  Arguments a;
  a.relay_url = "ws://127.0.0.1:9/ws";
  Board b = Board::open(a, no_env);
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
    a.relay_url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws";
    Board b = Board::open(a, no_env);
    auto cfg = b.sync_config("r", std::nullopt);
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> lines;
    };
    auto seen = std::make_shared<Seen>();
    auto started = start_sync(*cfg, [seen](const std::string& line) {
      std::lock_guard lock(seen->mu);
      seen->lines.emplace_back(line, std::chrono::steady_clock::now());
      seen->cv.notify_all();
    });
    if (!started) return started.error();
    std::unique_lock lock(seen->mu);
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
    a.relay_url = "ws://user:pw@127.0.0.1:" + std::to_string(closed_port()) + "/ws";
    Board b = Board::open(a, no_env);
    if (auto r = b.connect("r", std::nullopt); !r) return r.error().message;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
  Board reader = Board::open(Arguments{}, no_env);
  for (char c : {'a', 'b', 'c'}) {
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
  EXPECT_EQ(values->size(), 4u);
  EXPECT_EQ(warnings.size(), 3u);
  for (const auto& line : warnings) {
    EXPECT_TRUE(line.starts_with("get(\"doc\"): ")) << line;
    EXPECT_NE(line.find("no r2_url"), std::string::npos) << line;
  }
  // The same values with nobody asking for warnings.
  EXPECT_EQ(*reader.get("doc"), *values);
}

}  // namespace
}  // namespace tavrin::net
