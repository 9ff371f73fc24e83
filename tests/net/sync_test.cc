// The send and receive pipelines of the relay client, without a relay:
// route_frame and receive are driven on the runtime directly.
#include "net/sync.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/codec.h"
#include "core/epistemic/escalation.h"
#include "core/hash.h"
#include "core/text.h"
#include "net/beat.h"
#include "net/exchange.h"
#include "net/board.h"
#include "net/runtime.h"
#include "tests/net/stub_server.h"
#include "tests/net/support.h"

namespace tavrin::net {
namespace {

using testing::BlobStore;
using testing::closed_port;
using testing::http_response;
using testing::Recorded;
using testing::ScopedEnv;
using testing::StubServer;

constexpr char kKey[] = "store-key";
constexpr char kSecret[] = "room-secret";
constexpr char kRoom[] = "lobby";

std::optional<std::string> no_env(const char*) { return std::nullopt; }

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A plain frame that does not compress: its sealed form is 41 bytes longer.
std::string frame_of_sealed_size(size_t sealed_size, uint8_t k = 0) {
  std::string f(1, static_cast<char>(k));
  f += random_bytes(sealed_size - 41 - 1, static_cast<uint32_t>(sealed_size));
  return f;
}

std::filesystem::path temp_dir() {
  auto base = std::filesystem::temp_directory_path() /
              ("tavrin-sync-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::random_device{}()));
  return base;
}

struct Harness {
  Board board = Board::open(Arguments{}, no_env);
  SyncConfig config;
  std::vector<std::string> lines;
  std::unique_ptr<Link> link;

  Harness(bool sealed, std::optional<std::string> blob_url, uint64_t crossover = 4096,
          std::string api_key = kKey) {
    config.relay_url = "ws://127.0.0.1:1/ws";
    config.api_key = std::move(api_key);
    if (sealed) config.seal = SealContext{kSecret, kRoom};
    config.blob_url = std::move(blob_url);
    config.state = board.replica().state;
    SyncSettings s;
    s.crossover = crossover;
    link = std::make_unique<Link>(config, s, [this](const std::string& l) { lines.push_back(l); });
  }

  std::vector<std::string> route_all(std::string frame) {
    auto r = block_on(route_frame(std::move(frame), *link));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::string>{};
  }
  // The one message a frame became, or nothing when it was dropped.
  std::optional<std::string> route(std::string frame) {
    auto out = route_all(std::move(frame));
    EXPECT_LE(out.size(), 1u);
    if (out.size() != 1) return std::nullopt;
    return out[0];
  }
  void deliver(std::string message) {
    auto r = block_on(receive(std::move(message), *link));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Received::kDone);
  }
  std::string state() const {
    auto st = board.replica().state->lock();
    std::string out;
    encode_logged((*st)->beliefs, out);
    return out;
  }
};

// A peer's whole L1 store as one delta frame.
std::string plain_belief(const Board& from) {
  auto st = from.replica().state->lock();
  return make_frame(kind::kBeliefDelta, encode_delta((*st)->beliefs.whole()));
}

// A sealed room's peer: seals what it is given under the same room key.
std::string sealed_belief(const Board& from, const std::string& secret = kSecret) {
  auto st = from.replica().state->lock();
  RoomKeys keys(secret, kRoom);
  return *seal(make_frame(kind::kBeliefDelta, encode_delta((*st)->beliefs.whole())), keys.key(0));
}

// Pieces of one message: each within the cap, each a piece (sealed in a
// sealed room), together as many as the message needs.
void expect_pieces(const std::vector<std::string>& out, size_t message_bytes, bool sealed) {
  const size_t slice = proto::kMaxPayloadBytes - kPieceMargin;
  EXPECT_EQ(out.size(), (message_bytes - 1 + slice - 1) / slice);
  for (const std::string& m : out) {
    EXPECT_LE(m.size(), proto::kMaxPayloadBytes);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(static_cast<uint8_t>(m[0]), sealed ? kind::kSealedBase | kind::kPiece : kind::kPiece);
  }
}

TEST(RouteFrame, PlainRoomSendsFramesWholeUpToTheCapAndLongerOnesInPieces) {
  Harness h(false, std::nullopt);
  const std::string small = std::string(1, '\0') + std::string(15239, 'a');
  EXPECT_EQ(h.route(small), small);
  expect_pieces(h.route_all(small + "a"), 15241, false);
  expect_pieces(h.route_all(std::string(1, '\0') + std::string(99999, 'a')), 100000, false);
  EXPECT_TRUE(h.lines.empty());
  // Longer than any receiver gathers: dropped with a line.
  const size_t giant = PieceLimits{}.message_bytes + 1;
  EXPECT_TRUE(h.route_all(std::string(1, '\3') + std::string(giant - 1, 'a')).empty());
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0], "tavrin: sync frame kind=3 is " + std::to_string(giant) +
                            "B, over the 15240B relay cap, and cannot offload (no r2_url / "
                            "plaintext room) \xe2\x80\x94 this layer will NOT converge for "
                            "lagging peers until you set an r2_url or shard the room");
}

TEST(RouteFrame, PlainRoomNeverOffloadsEvenWithAStore) {
  BlobStore store(kKey);
  Harness h(false, store.server.url(), /*crossover=*/0);
  EXPECT_EQ(h.route(std::string(5000, 'a')), std::string(5000, 'a'));
  expect_pieces(h.route_all(std::string(20000, 'a')), 20000, false);
  EXPECT_TRUE(store.server.requests().empty());
  EXPECT_TRUE(h.lines.empty());
}

TEST(RouteFrame, SealedFramesOverTheCrossoverGoToTheStore) {
  BlobStore store(kKey);
  Harness h(true, store.server.url() + "//");
  auto out = h.route(frame_of_sealed_size(5000));
  ASSERT_TRUE(out);
  auto hash = is_pointer(*out);
  ASSERT_TRUE(hash);
  const auto reqs = store.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/" + to_hex(*hash));  // trailing slashes dropped
  EXPECT_EQ(reqs[0].headers.at("x-tavrin-key"), kKey);
  EXPECT_EQ(reqs[0].body.size(), 5000u);
  EXPECT_EQ(sha256(reqs[0].body), *hash);
  EXPECT_EQ(static_cast<uint8_t>(reqs[0].body[0]), 16);

  // At the crossover itself the frame goes directly.
  Harness at(true, store.server.url(), /*crossover=*/5000);
  auto direct = at.route(frame_of_sealed_size(5000));
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 5000u);
  EXPECT_EQ(static_cast<uint8_t>((*direct)[0]), 16);
  Harness higher(true, store.server.url(), /*crossover=*/8000);
  EXPECT_EQ(higher.route(frame_of_sealed_size(5000))->size(), 5000u);
  EXPECT_EQ(store.server.requests().size(), 1u);
}

TEST(RouteFrame, CrossoverZeroOffloadsEverySealedStateFrame) {
  BlobStore store(kKey);
  Harness h(true, store.server.url(), /*crossover=*/0);
  for (uint8_t k : {0, 1, 2}) {
    std::string f(1, static_cast<char>(k));
    f += "tiny";
    auto out = h.route(f);
    ASSERT_TRUE(out);
    EXPECT_TRUE(is_pointer(*out)) << int(k);
  }
  // Notices are never sealed or offloaded.
  std::string notice(9, '\0');
  notice[0] = 4;
  EXPECT_EQ(h.route(notice), notice);
  EXPECT_EQ(store.server.requests().size(), 3u);
}

TEST(RouteFrame, FailedUploadSendsTheFrameWhenItFitsElseDrops) {
  StubServer refusing([](const Recorded&) { return http_response(500, "Internal Server Error"); });
  Harness h(true, refusing.url());
  auto fits = h.route(frame_of_sealed_size(9000));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 9000u);
  EXPECT_TRUE(h.lines.empty());
  // Over the cap: the sealed frame in sealed pieces.
  expect_pieces(h.route_all(frame_of_sealed_size(16000, 2)), 16000, true);
  EXPECT_TRUE(h.lines.empty());
}

TEST(RouteFrame, UnreachableStoreOrBadKeyCountsAsAFailedUpload) {
  BlobStore store(kKey);
  const std::string bad_urls[] = {"http://127.0.0.1:" + std::to_string(closed_port()),
                                  "ftp://example.invalid/blobs", "not a url"};
  for (const std::string& url : bad_urls) {
    Harness h(true, url);
    EXPECT_EQ(h.route(frame_of_sealed_size(9000))->size(), 9000u) << url;
  }
  // A key with a line break cannot go into a header: no request is made.
  Harness h(true, store.server.url(), 4096, "bad\nkey");
  EXPECT_EQ(h.route(frame_of_sealed_size(9000))->size(), 9000u);
  EXPECT_TRUE(store.server.requests().empty());
}

TEST(RouteFrame, StalledStoreCostsAtMostTheTimeLimit) {
  StubServer silent([](const Recorded&) { return std::nullopt; });
  ScopedEnv limit("TAVRIN_HTTP_TIMEOUT_MS", "300");
  Harness h(true, silent.url());
  EXPECT_EQ(h.route(frame_of_sealed_size(9000))->size(), 9000u);
  expect_pieces(h.route_all(frame_of_sealed_size(16000)), 16000, true);
  EXPECT_TRUE(h.lines.empty());
  EXPECT_EQ(silent.connections(), 1);  // resting after the first failure
}

TEST(RouteFrame, FileStoreWritesTheFrameUnderItsName) {
  const auto dir = temp_dir() / "nested" / "blobs";
  Harness h(true, "file://" + dir.string());
  auto out = h.route(frame_of_sealed_size(6000));
  ASSERT_TRUE(out);
  auto hash = is_pointer(*out);
  ASSERT_TRUE(hash);
  const auto path = dir / to_hex(*hash);
  std::ifstream in(path, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored.size(), 6000u);
  EXPECT_EQ(sha256(stored), *hash);
  // No partial files are left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

TEST(RouteFrame, UnwritableDirectoryFallsBack) {
  Harness h(true, "file:///proc/tavrin-no-such-dir");
  EXPECT_EQ(h.route(frame_of_sealed_size(9000))->size(), 9000u);
  expect_pieces(h.route_all(frame_of_sealed_size(16000)), 16000, true);
  EXPECT_TRUE(h.lines.empty());
}

TEST(RouteFrame, AnUnchangedFrameIsTheSameBlobAndUploadedOnce) {
  BlobStore store(kKey);
  Harness h(true, store.server.url());
  const std::string frame = frame_of_sealed_size(6000, 1);
  const auto first = h.route(frame);
  ASSERT_TRUE(first && is_pointer(*first));
  EXPECT_EQ(h.route(frame), first);
  EXPECT_EQ(store.server.requests().size(), 1u);

  // Another frame of the same kind is sealed afresh, and then the first
  // one is too: only the last frame of each kind is remembered.
  const auto second = h.route(frame_of_sealed_size(7000, 1));
  ASSERT_TRUE(second && is_pointer(*second));
  EXPECT_NE(second, first);
  const auto again = h.route(frame);
  ASSERT_TRUE(again && is_pointer(*again));
  EXPECT_NE(again, first);  // a fresh nonce
  EXPECT_EQ(store.server.requests().size(), 3u);

  // A frame of another kind does not disturb the first kind's copy.
  ASSERT_TRUE(h.route(frame_of_sealed_size(6500, 2)));
  EXPECT_EQ(h.route(frame), again);
  EXPECT_EQ(store.server.requests().size(), 4u);

  // A new epoch seals under another key: new bytes, a new upload, and the
  // bytes open under that epoch's key.
  h.link->epoch = 1;
  const auto next_epoch = h.route(frame);
  ASSERT_TRUE(next_epoch && is_pointer(*next_epoch));
  EXPECT_NE(next_epoch, again);
  const auto reqs = store.server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  RoomKeys keys(kSecret, kRoom);
  auto opened = open(reqs.back().body, keys, 1);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->kind, 1);
  EXPECT_EQ(opened->body, frame.substr(1));
}

TEST(RouteFrame, AFailedUploadIsTriedAgain) {
  int calls = 0;
  StubServer flaky([&calls](const Recorded&) {
    return ++calls == 1 ? http_response(503, "Service Unavailable") : http_response(200, "OK");
  });
  Harness h(true, flaky.url());
  const std::string frame = frame_of_sealed_size(6000);
  const auto direct = h.route(frame);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 6000u);  // sent itself after the refusal
  const auto later = h.route(frame);
  ASSERT_TRUE(later);
  EXPECT_EQ(is_pointer(*later), std::optional<Digest>(sha256(*direct)));
  EXPECT_EQ(flaky.requests().size(), 2u);
}

TEST(PointerMemory, ForgetsTheOldestBeyondItsCapacity) {
  PointerMemory m(3);
  const auto name = [](int i) { return sha256(std::to_string(i)); };
  for (int i = 0; i < 3; ++i) m.remember(name(i));
  m.remember(name(1));  // already held: changes nothing
  m.remember(name(3));
  EXPECT_FALSE(m.contains(name(0)));
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(m.contains(name(i))) << i;
  EXPECT_EQ(m.size(), 3u);
  PointerMemory none(0);
  none.remember(name(0));
  EXPECT_FALSE(none.contains(name(0)));
}

class Receive : public ::testing::Test {
 protected:
  Board peer_ = Board::open(Arguments{}, no_env);
  void SetUp() override {
    ASSERT_TRUE(peer_.put("k", "from peer"));
  }
  std::vector<std::string> values(const Harness& h, const char* key) {
    return *h.board.get(key);
  }
};

// Without the room secret nobody may write a sealed room's state: plain
// beliefs and evidence land in a plain room only.
TEST_F(Receive, PlainStateFramesApplyOnlyInPlainRooms) {
  // Evidence properly signed by its observer: the writer has a key of its
  // own, only not the room secret.
  Seed seed{};
  seed.fill(7);
  const SignedEvidence slander =
      sign_evidence(SigningKey::from_seed(seed), "victim", "integrity", 1.0);
  const std::string trust = encode_signed_trust(std::span(&slander, 1)).front();
  for (bool sealed : {false, true}) {
    Harness h(sealed, std::nullopt);
    h.deliver(plain_belief(peer_));
    h.deliver(trust);
    EXPECT_EQ(values(h, "k"),
              sealed ? std::vector<std::string>{} : std::vector<std::string>{"from peer"})
        << sealed;
    auto st = h.board.replica().state->lock();
    EXPECT_EQ((*st)->trust.peers.empty(), sealed) << sealed;
  }
}

// A state over the cap in a room without a store: its pieces, in any
// order and with repeats, give the receiver the state; the same pieces in a
// room of the other kind give it nothing.
TEST_F(Receive, AStateOverTheCapArrivesInPieces) {
  // Letters and digits compress to about three quarters when sealed: two
  // values keep even the sealed state over the cap.
  std::mt19937 rng(5);
  const auto text_of = [&rng] {
    std::string t;
    for (int i = 0; i < 15000; ++i) t.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36]);
    return t;
  };
  const std::string text = text_of(), other = text_of();
  ASSERT_TRUE(peer_.put("big1", text));
  ASSERT_TRUE(peer_.put("big2", other));
  for (bool sealed : {false, true}) {
    Harness sender(sealed, std::nullopt);
    std::vector<std::string> pieces = sender.route_all(plain_belief(peer_));
    ASSERT_GE(pieces.size(), 2u) << sealed;
    Harness wrong_room(!sealed, std::nullopt);
    for (const std::string& p : pieces) wrong_room.deliver(p);
    EXPECT_TRUE(values(wrong_room, "big1").empty()) << sealed;

    Harness h(sealed, std::nullopt);
    std::reverse(pieces.begin(), pieces.end());
    h.deliver(pieces.back());
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_TRUE(values(h, "big1").empty()) << sealed;
      h.deliver(pieces[i]);
      h.deliver(pieces[i]);
    }
    EXPECT_EQ(values(h, "big1"), std::vector<std::string>{text}) << sealed;
    EXPECT_EQ(values(h, "big2"), std::vector<std::string>{other}) << sealed;
    EXPECT_EQ(h.link->pieces.open_messages(), 0u);
    EXPECT_TRUE(sender.lines.empty());
  }
}

TEST_F(Receive, SealedFramesOpenOnlyInTheSameSealedRoom) {
  const std::string sealed = sealed_belief(peer_);
  Harness plain(false, std::nullopt);
  plain.deliver(sealed);
  EXPECT_TRUE(values(plain, "k").empty());
  Harness same(true, std::nullopt);
  same.deliver(sealed);
  EXPECT_EQ(values(same, "k"), std::vector<std::string>{"from peer"});
  Harness other(true, std::nullopt);
  const std::string before = other.state();
  other.deliver(sealed_belief(peer_, "another secret"));
  EXPECT_EQ(other.state(), before);
}

TEST_F(Receive, PointersAreFetchedFromHttpAndFileStores) {
  BlobStore store(kKey);
  const std::string sealed = sealed_belief(peer_);
  const Pointer p = make_pointer(sealed);
  store.replace("/blobs/" + p.name, sealed);
  Harness h(true, store.server.url() + "/blobs/");
  h.deliver(p.message);
  EXPECT_EQ(values(h, "k"), std::vector<std::string>{"from peer"});
  const auto reqs = store.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_FALSE(reqs[0].headers.contains("x-tavrin-key"));

  const auto dir = temp_dir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / p.name, std::ios::binary) << sealed;
  Harness f(true, "file://" + dir.string());
  f.deliver(p.message);
  EXPECT_EQ(values(f, "k"), std::vector<std::string>{"from peer"});
  std::filesystem::remove_all(dir);
}

TEST_F(Receive, BadPointersChangeNothing) {
  BlobStore store(kKey);
  const std::string sealed = sealed_belief(peer_);
  const Pointer p = make_pointer(sealed);
  // The store serves another valid sealed frame under this name.
  Board other = Board::open(Arguments{}, no_env);
  ASSERT_TRUE(other.put("k", "substituted"));
  store.replace("/" + p.name, sealed_belief(other));
  const Pointer missing = make_pointer("never stored");
  // A pointer to a pointer: followed once, never twice.
  const Pointer ptr_to_ptr = make_pointer(p.message);
  store.replace("/" + ptr_to_ptr.name, p.message);
  const Pointer short_blob = make_pointer("x");
  store.replace("/" + short_blob.name, "x");

  Harness h(true, store.server.url());
  const std::string before = h.state();
  for (const auto& msg : {p.message, missing.message, ptr_to_ptr.message, short_blob.message}) {
    h.deliver(msg);
  }
  EXPECT_EQ(h.state(), before);
  // Without a store, pointers are not even fetched.
  Harness no_store(true, std::nullopt);
  no_store.deliver(p.message);
  EXPECT_TRUE(values(no_store, "k").empty());
}

// A sealed belief of a few tens of kB behind a pointer that inflates to 48 MiB:
// its huge elements are left out, the rest of the frame applies, and the
// replica's state stays small.
TEST_F(Receive, AnInflateBombKeepsNothingOverThePutLimits) {
  // A member with the room secret signs, with its own key, ops whose
  // elements are far over what a put makes, behind a pointer; an honest
  // author's value rides in the same delta.
  Seed seed{};
  seed.fill(9);
  const SigningKey bomber = SigningKey::from_seed(seed);
  Beliefs hostile(to_hex(std::string_view(reinterpret_cast<const char*>(bomber.public_key().data()),
                                          bomber.public_key().size())) +
                  ":0000000000000001");
  const std::string huge(size_t{24} << 20, 'b');
  hostile.put(huge, "v", bomber);
  hostile.put("bomb", huge, bomber);
  Delta d = hostile.whole();
  {
    auto st = peer_.replica().state->lock();
    for (AuthorDelta& a : (*st)->beliefs.whole().authors) d.authors.push_back(std::move(a));
  }
  std::sort(d.authors.begin(), d.authors.end(),
            [](const AuthorDelta& x, const AuthorDelta& y) { return x.author < y.author; });
  RoomKeys keys(kSecret, kRoom);
  const auto sealed = seal(make_frame(kind::kBeliefDelta, encode_delta(d)), keys.key(0));
  ASSERT_TRUE(sealed);
  EXPECT_LT(sealed->size(), 200'000u);  // deflated: a bomb
  const auto dir = temp_dir();
  std::filesystem::create_directories(dir);
  const Pointer p = make_pointer(*sealed);
  std::ofstream(dir / p.name, std::ios::binary) << *sealed;
  Harness h(true, "file://" + dir.string());
  h.deliver(p.message);
  EXPECT_EQ(values(h, "k"), std::vector<std::string>{"from peer"});
  EXPECT_TRUE(values(h, "bomb").empty());
  EXPECT_LT(h.state().size(), 2000u);
  std::filesystem::remove_all(dir);
}

TEST_F(Receive, StalledFetchIsGivenUp) {
  StubServer silent([](const Recorded&) { return std::nullopt; });
  ScopedEnv limit("TAVRIN_HTTP_TIMEOUT_MS", "300");
  Harness h(true, silent.url());
  const std::string before = h.state();
  h.deliver(make_pointer(sealed_belief(peer_)).message);
  EXPECT_EQ(h.state(), before);
  EXPECT_EQ(silent.connections(), 1);
  // The store failed: it rests, and the next pointers cost nothing.
  h.deliver(make_pointer(sealed_belief(peer_)).message);
  h.deliver(make_pointer(sealed_belief(peer_)).message);
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_EQ(h.state(), before);
}

TEST(StoreRest, DoublesFromTheFirstToTheLongestAndEndsOnAnAnswer) {
  SyncConfig config;
  Link link(config, SyncSettings{}, [](const std::string&) {});
  EXPECT_FALSE(link.store_resting());
  std::vector<long> rests;
  for (int i = 0; i < 7; ++i) {
    link.store_failed();
    rests.push_back(static_cast<long>(link.store_rest.count()));
  }
  EXPECT_EQ(rests, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_TRUE(link.store_resting());
  link.store_answered();
  link.store_failed();
  EXPECT_EQ(link.store_rest.count(), 1000);
}

TEST_F(Receive, APointerIsFetchedOnceAfterItApplied) {
  BlobStore store(kKey);
  const std::string sealed = sealed_belief(peer_);
  const Pointer p = make_pointer(sealed);
  const Pointer late = make_pointer(sealed_belief(peer_));  // same state, other nonce
  Harness h(true, store.server.url());
  // Not stored yet: the failed fetch is not remembered.
  h.deliver(p.message);
  EXPECT_TRUE(values(h, "k").empty());
  store.replace("/" + p.name, sealed);
  store.replace("/" + late.name, sealed_belief(peer_));
  for (int i = 0; i < 3; ++i) h.deliver(p.message);
  EXPECT_EQ(values(h, "k"), std::vector<std::string>{"from peer"});
  h.deliver(late.message);
  size_t gets_p = 0, gets_late = 0;
  for (const auto& r : store.server.requests()) {
    if (r.method != "GET") continue;
    gets_p += r.target == "/" + p.name;
    gets_late += r.target == "/" + late.name;
  }
  EXPECT_EQ(gets_p, 2u);  // the miss, then once
  EXPECT_EQ(gets_late, 1u);
}

// The relay cannot seal, so its GroundRequests come plain in sealed rooms
// too; a request of the wrong length or for an unknown id changes nothing.
TEST(ReceiveGroundRequest, PlainRequestsGroundInSealedAndPlainRooms) {
  for (bool sealed : {false, true}) {
    Harness h(sealed, std::nullopt);
    epistemic::CompetingClaim claim;
    claim.node_id = 42;
    const auto e =
        epistemic::make_escalation(epistemic::EscalationReason::PrimitiveGrounding, {claim}, {});
    {
      auto st = h.board.replica().state->lock();
      (*st)->epistemic.escalations.store(e);
    }
    const auto open_count = [&h] {
      auto st = h.board.replica().state->lock();
      return (*st)->epistemic.escalations.open().size();
    };
    std::string request(9, '\0');
    request[0] = static_cast<char>(kind::kGroundRequest);
    store_be64(reinterpret_cast<uint8_t*>(request.data() + 1), e.id);
    std::string unknown = request;
    store_be64(reinterpret_cast<uint8_t*>(unknown.data() + 1), e.id ^ 1);
    for (const std::string& bad : {request.substr(0, 8), request + '\0', unknown,
                                   std::string(1, static_cast<char>(kind::kGroundRequest))}) {
      h.deliver(bad);
      EXPECT_EQ(open_count(), 1u) << sealed;
    }
    h.deliver(request);
    EXPECT_EQ(open_count(), 0u) << sealed;
    auto st = h.board.replica().state->lock();
    EXPECT_EQ((*st)->epistemic.grounded_escalations, std::set<uint64_t>{e.id}) << sealed;
  }
}

TEST(Reconnect, DelaysDoubleFromOneSecondUpToFiveAndResetOnACleanEnd) {
  uint64_t d = 500;  // a task starts with 500
  std::vector<uint64_t> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(d = next_delay_ms(d, true));
  EXPECT_EQ(waits, (std::vector<uint64_t>{1000, 2000, 4000, 5000, 5000, 5000}));
  EXPECT_EQ(next_delay_ms(5000, false), 500u);
  // Only a clean end resets: a failure after a long connection continues
  // the doubling from where the last failure left it.
  EXPECT_EQ(next_delay_ms(2000, true), 4000u);
}

TEST(Settings, EnvironmentRules) {
  struct Case {
    std::optional<std::string> sync_ms, crossover;
    int64_t want_ms;
    uint64_t want_crossover;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 150, 4096},
      {"+200", "0", 200, 0},
      {"-5", "-1", 150, 4096},
      {"2s", "4k", 150, 4096},
      {"", "", 150, 4096},
      {"0", "18446744073709551615", 150, UINT64_MAX},
      {"18446744073709551616", "18446744073709551616", 150, 4096},
      {" 20", "8000", 150, 8000},
  };
  for (const Case& c : cases) {
    const auto s = SyncSettings::from_env([&](const char* n) -> std::optional<std::string> {
      if (std::string_view(n) == "TAVRIN_SYNC_MS") return c.sync_ms;
      if (std::string_view(n) == "TAVRIN_OFFLOAD_CROSSOVER") return c.crossover;
      return std::nullopt;
    });
    EXPECT_EQ(s.beat.count(), c.want_ms) << c.sync_ms.value_or("<unset>");
    EXPECT_EQ(s.crossover, c.want_crossover) << c.crossover.value_or("<unset>");
  }
}

TEST(Settings, SyncBlobLimitsCanOnlyBeShortened) {
  {
    ScopedEnv a("TAVRIN_HTTP_TIMEOUT_MS", std::nullopt);
    ScopedEnv b("TAVRIN_HTTP_CONNECT_TIMEOUT_MS", "999999");
    const HttpLimits l = sync_blob_limits();
    EXPECT_EQ(l.total, kSyncBlobTotal);
    EXPECT_EQ(l.connect, kSyncBlobConnect);
  }
  ScopedEnv a("TAVRIN_HTTP_TIMEOUT_MS", "250");
  EXPECT_EQ(sync_blob_limits().total.count(), 250);
}

}  // namespace
}  // namespace tavrin::net
