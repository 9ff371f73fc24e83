#include "net/exchange.h"

#include <gtest/gtest.h>

#include "tests/net/support.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/hash.h"
#include "core/state.h"
#include "core/trust.h"
#include "net/beat.h"
#include "net/frame.h"
#include "tests/core/shield_support.h"

namespace tavrin::net {
namespace {

using testing::Member;
using testing_support::make_signers;
using testing_support::Signer;

// A replica's state with its own key enrolled, as construction leaves it.
Member replica_state(const Signer& self) {
  Member st;
  self.enrol(st.key_directory);
  st.own_node = self.node;
  return st;
}

// The frames of one kind in an outbox.
std::vector<std::string> of_kind(const Outbox& out, uint8_t k) {
  std::vector<std::string> frames;
  for (const std::string& f : out) {
    if (!f.empty() && static_cast<uint8_t>(f[0]) == k) frames.push_back(f);
  }
  return frames;
}

size_t count_kind(const Outbox& out, uint8_t k) { return of_kind(out, k).size(); }

Outbox beat(Member& st, uint64_t b) { return compose_beat(st, b); }

std::string hex_of(const Signer& s) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(s.key.public_key().data()), 32));
}

// The entries of every signed trust frame in an outbox.
std::vector<SignedEvidence> trust_sent(const Outbox& out) {
  std::vector<SignedEvidence> all;
  for (const std::string& f : of_kind(out, kind::kSignedTrust)) {
    auto entries = decode_signed(std::string_view(f).substr(1));
    EXPECT_TRUE(entries);
    if (entries) all.insert(all.end(), entries->begin(), entries->end());
  }
  return all;
}

TEST(TrustExchange, OwnEvidenceGoesWhenItMovesAndOnEighthBeats) {
  const Signer self(1), other(2);
  Member st = replica_state(self);
  // An empty ledger sends nothing, not even on eighth beats.
  for (uint64_t b = 1; b <= 16; ++b) EXPECT_EQ(count_kind(beat(st, b), kind::kSignedTrust), 0u);
  ASSERT_TRUE(record_signed_evidence(st.trust, self.key, "p", "context", 0.3));
  // Another observer's entry, taken from the room: it is not forwarded
  // between whole sends.
  size_t budget = 1;
  ASSERT_EQ(merge_signed(st.trust, sign_evidence(other.key, "q", "model", 0.2), hex_of(self),
                         &budget),
            Taken::kKept);
  struct Step {
    uint64_t b;
    double more;  // own evidence on "context" before the beat
    size_t own, foreign;
  };
  const Step steps[] = {
      {17, 0.0, 1, 0},   // own evidence moved
      {18, 0.0, 0, 0},   // nothing moved
      {19, -1.0, 0, 0},  // a negative amount changes nothing
      {20, 0.1, 1, 0},
      {24, 0.0, 1, 0},   // eighth beat: own evidence again
      {8, 0.0, 1, 1},    // a connection's first eighth beat: everything
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.b);
    if (s.more != 0.0) record_signed_evidence(st.trust, self.key, "p", "context", s.more);
    const auto sent = trust_sent(beat(st, s.b));
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [&](const auto& e) { return e.observer == self.key.public_key(); }),
              static_cast<long>(s.own));
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                            [&](const auto& e) { return e.observer == other.key.public_key(); }),
              static_cast<long>(s.foreign));
  }
  // Nothing goes out in the old unsigned form.
  EXPECT_EQ(count_kind(beat(st, 32), kind::kTrust), 0u);
}

TEST(TrustExchange, LargeLedgersSplitIntoFramesUnderTheBudget) {
  const Signer self(1);
  Member st = replica_state(self);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(record_signed_evidence(st.trust, self.key, "peer-" + std::to_string(i),
                                       "integrity", 0.01));
  }
  const Outbox out = beat(st, 8);
  const auto frames = of_kind(out, kind::kSignedTrust);
  ASSERT_GT(frames.size(), 1u);
  for (const auto& f : frames) EXPECT_LE(f.size(), 1 + 2 + 4 + kTrustFrameBudget);
  EXPECT_EQ(trust_sent(out), signed_entries(st.trust));
}

TEST(TrustExchange, ReplicasTakeOnlyWhatObserversSigned) {
  const Signer a(1), b(2), hostile(3);
  Member sa = replica_state(a), sb = replica_state(b);
  ASSERT_TRUE(record_signed_evidence(sa.trust, a.key, "h3", "integrity", 0.2));
  const double before = peer_trust(sb.trust, "h3");
  for (const auto& f : of_kind(beat(sa, 8), kind::kSignedTrust)) {
    ASSERT_TRUE(apply_frame(sb, kind::kSignedTrust, std::string_view(f).substr(1)));
  }
  EXPECT_EQ(sb.trust, sa.trust);
  EXPECT_LT(peer_trust(sb.trust, "h3"), before);

  // Evidence under a's name, signed by the hostile key, in a signed frame
  // and in an old unsigned frame: neither is taken.
  SignedEvidence forged = sign_evidence(hostile.key, "h3", "integrity", 5.0);
  forged.observer = a.key.public_key();
  std::string frame;
  encode_signed(std::vector<SignedEvidence>{forged}, frame);
  TrustLedger old;
  record_evidence(old, "h3", "integrity", hex_of(a), 5.0);
  record_evidence(old, "h4", "model", "h0", 5.0);
  const TrustLedger held = sb.trust;
  apply_frame(sb, kind::kSignedTrust, frame);
  EXPECT_TRUE(apply_frame(sb, kind::kTrust, encode_ledger(old)));
  EXPECT_EQ(sb.trust, held);
  EXPECT_FALSE(sb.trust.peers.contains("h4"));

  for (std::string_view junk : {std::string_view(""), std::string_view("\x01", 1),
                                std::string_view("\x02\x00", 2),
                                std::string_view("\x01\x01\x01p", 4)}) {
    apply_signed_trust(sb, junk);
    EXPECT_EQ(sb.trust, held);
  }
}

TEST(TrustExchange, WholeSendsCarryABoundedShareOfOthersGoingRound) {
  const Signer self(1), other(2);
  Member st = replica_state(self);
  ASSERT_TRUE(record_signed_evidence(st.trust, self.key, "p", "model", 0.1));
  size_t budget = 100000;
  std::set<std::string> all;
  for (int i = 0; i < 3000; ++i) {
    const std::string peer = "made-up-" + std::to_string(i);
    ASSERT_EQ(merge_signed(st.trust, sign_evidence(other.key, peer, "model", 0.5), hex_of(self),
                           &budget),
              Taken::kKept);
    all.insert(peer);
  }
  std::set<std::string> seen;
  for (int send = 0; send < 4; ++send) {
    const Outbox out = beat(st, 8);
    size_t bytes = 0, own = 0;
    for (const auto& e : trust_sent(out)) {
      if (e.observer == self.key.public_key()) {
        ++own;
      } else {
        bytes += signed_size(e);
        seen.insert(e.peer);
      }
    }
    EXPECT_EQ(own, 1u);
    EXPECT_LE(bytes, kWholeTrustShare);
    EXPECT_GT(bytes, kWholeTrustShare / 2);
  }
  // 3,000 entries of about 130 bytes take three shares: four sends saw all.
  EXPECT_EQ(seen, all);
}

TEST(TrustExchange, ChecksPerBeatAreBudgeted) {
  const Signer self(1), hostile(2);
  Member st = replica_state(self);
  std::vector<SignedEvidence> flood;
  for (size_t i = 0; i < kVerifiesPerBeat + 10; ++i) {
    flood.push_back(sign_evidence(hostile.key, "made-up-" + std::to_string(i), "model", 0.1));
  }
  std::string body;
  encode_signed(flood, body);
  apply_signed_trust(st, body);
  EXPECT_EQ(st.trust.per_observer.at(hex_of(hostile)), kVerifiesPerBeat);
  // The next beat refills the budget; the rest arrives with a later send.
  beat(st, 1);
  apply_signed_trust(st, body);
  EXPECT_EQ(st.trust.per_observer.at(hex_of(hostile)), kVerifiesPerBeat + 10);
}

TEST(ShieldExchange, FrameRoundTripsInBothForms) {
  const auto signers = make_signers(3);
  AcfaState state;
  testing_support::place(state, signers[1].sign(1, {1, 2, 3}));
  testing_support::place(state, signers[2].sign(1, {4, 5, 6}));
  const KeyDirectory dir = testing_support::directory_of(signers);

  const std::string frame = encode_shield(3, dir, state);
  ASSERT_EQ(static_cast<uint8_t>(frame[0]), kind::kShield);
  auto full = decode_shield(std::string_view(frame).substr(1));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->room_f, 3u);
  ASSERT_EQ(full->directory.size(), 3u);
  EXPECT_EQ(KeyDirectory(full->directory.begin(), full->directory.end()), dir);
  EXPECT_EQ(full->state.contributions, state.contributions);

  // Without the pin: the body is the directory and the state alone.
  std::string short_body = std::string(frame).substr(2);  // room_f 3 is one byte
  auto short_form = decode_shield(short_body);
  ASSERT_TRUE(short_form);
  EXPECT_FALSE(short_form->room_f);
  EXPECT_EQ(short_form->state.contributions, state.contributions);

  // Truncated or padded bodies decode in neither form.
  const std::string body = frame.substr(1);
  for (size_t cut = 0; cut < body.size(); cut += 7) {
    EXPECT_FALSE(decode_shield(std::string_view(body).substr(0, cut))) << cut;
  }
  EXPECT_FALSE(decode_shield(body + "x"));
}

TEST(ShieldExchange, SubmissionIsSentOnTheNextBeatProofsWaitForTheEighth) {
  const auto signers = make_signers(2);
  Member st = replica_state(signers[0]);
  EXPECT_EQ(count_kind(beat(st, 1), kind::kShield), 0u);  // nothing to say yet
  submit_contribution(st.acfa, signers[0].sign(1, {7}), st.key_directory);
  EXPECT_EQ(count_kind(beat(st, 2), kind::kShield), 1u);
  EXPECT_EQ(count_kind(beat(st, 3), kind::kShield), 0u);
  EXPECT_EQ(count_kind(beat(st, 8), kind::kShield), 1u);

  // A state with proofs only: its moved root waits for beat 16.
  Member other = replica_state(signers[0]);
  signers[1].enrol(other.key_directory);
  const EquivocationProof p =
      make_proof(signers[1].sign(4, {1}), signers[1].sign(4, {2}));
  other.acfa.proofs.emplace(proof_id(p), p);
  for (uint64_t b = 9; b < 16; ++b) EXPECT_EQ(count_kind(beat(other, b), kind::kShield), 0u);
  EXPECT_EQ(count_kind(beat(other, 16), kind::kShield), 1u);
}

// A shield frame body as a replica with this directory and state sends it.
std::string shield_body(const KeyDirectory& directory, const AcfaState& acfa) {
  return encode_shield(acfa.room_f, directory, acfa).substr(1);
}
std::string shield_body(const Member& sender) {
  return shield_body(sender.key_directory, sender.acfa);
}

TEST(ShieldExchange, KeysArriveAndPendingIsPromoted) {
  const auto signers = make_signers(2);
  Member a = replica_state(signers[0]), b = replica_state(signers[1]);
  submit_contribution(a.acfa, signers[0].sign(1, {1, 2}), a.key_directory);

  // A forged entry for a's node (b's key under a's number) is skipped; a's
  // contribution waits for the real key.
  KeyDirectory forged = a.key_directory;
  forged[signers[0].node] = signers[1].key.public_key();
  apply_shield(b, shield_body(forged, a.acfa));
  EXPECT_FALSE(b.key_directory.contains(signers[0].node));
  EXPECT_TRUE(b.acfa.contributions.empty());
  EXPECT_EQ(b.acfa.pending.size(), 1u);

  apply_shield(b, shield_body(a));
  EXPECT_EQ(b.key_directory.at(signers[0].node), signers[0].key.public_key());
  EXPECT_TRUE(b.acfa.pending.empty());
  EXPECT_EQ(b.acfa.contributions, a.acfa.contributions);
  EXPECT_EQ(acfa_root(b.acfa), acfa_root(a.acfa));

  // A different key for a node already known is ignored as well.
  KeyDirectory liar = a.key_directory;
  liar[signers[1].node] = signers[0].key.public_key();
  apply_shield(b, shield_body(liar, a.acfa));
  EXPECT_EQ(b.key_directory.at(signers[1].node), signers[1].key.public_key());
}

TEST(ShieldExchange, RoomFIsRaisedAgainstTheKeysKnownBefore) {
  const auto signers = make_signers(12);
  Member st = replica_state(signers[0]);
  for (size_t i = 1; i < 9; ++i) signers[i].enrol(st.key_directory);
  ASSERT_EQ(st.key_directory.size(), 9u);
  st.acfa.room_f = 1;

  Member sender = replica_state(signers[9]);
  for (size_t i = 10; i < 12; ++i) signers[i].enrol(sender.key_directory);
  sender.acfa.room_f = 4;
  apply_shield(st, shield_body(sender));
  // (9 - 3) / 2 = 3 with the nine keys known before; the three new ones
  // would have allowed 4.
  EXPECT_EQ(st.acfa.room_f, 3u);
  EXPECT_EQ(st.key_directory.size(), 12u);

  // The short form carries no pin and changes none.
  Member quiet = replica_state(signers[0]);
  quiet.acfa.room_f = 2;
  const std::string full = shield_body(sender);
  apply_shield(quiet, std::string_view(full).substr(1));
  EXPECT_EQ(quiet.acfa.room_f, 2u);
  EXPECT_EQ(quiet.key_directory.size(), 4u);

  // A pin of 0 announces nothing.
  Member zero = replica_state(signers[0]);
  for (size_t i = 1; i < 9; ++i) signers[i].enrol(zero.key_directory);
  AcfaState unpinned = sender.acfa;
  unpinned.room_f = 0;
  apply_shield(zero, shield_body(sender.key_directory, unpinned));
  EXPECT_EQ(zero.acfa.room_f, 1u);
}

TEST(ShieldExchange, EquivocatorIsConvictedAndReportedOnce) {
  const auto signers = make_signers(3);
  // Node 2 shows one vector to replica 0 and another to replica 1.
  Member r0 = replica_state(signers[0]), r1 = replica_state(signers[1]);
  Member liar_a = replica_state(signers[2]), liar_b = replica_state(signers[2]);
  submit_contribution(liar_a.acfa, signers[2].sign(1, {1}), liar_a.key_directory);
  submit_contribution(liar_b.acfa, signers[2].sign(1, {2}), liar_b.key_directory);
  apply_shield(r0, shield_body(liar_a));
  apply_shield(r1, shield_body(liar_b));
  EXPECT_EQ(key_epoch(r0), 0u);
  EXPECT_TRUE(convicted_set(r0.acfa, r0.key_directory).empty());

  // The honest replicas exchange their states.
  apply_shield(r0, shield_body(r1));
  apply_shield(r1, shield_body(r0));
  for (Member* r : {&r0, &r1}) {
    EXPECT_EQ(convicted_set(r->acfa, r->key_directory), std::set<uint64_t>{signers[2].node});
    EXPECT_EQ(key_epoch(*r), 1u);
  }
  EXPECT_EQ(acfa_root(r0.acfa), acfa_root(r1.acfa));

  // One notice, 9 bytes, big-endian; none on later beats nor on a new
  // connection's beats.
  Outbox first = beat(r0, 3);
  auto notices = of_kind(first, kind::kConviction);
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_EQ(notices[0].size(), 9u);
  EXPECT_EQ(load_be64(reinterpret_cast<const uint8_t*>(notices[0].data() + 1)), signers[2].node);
  for (uint64_t b = 4; b <= 9; ++b) EXPECT_EQ(count_kind(beat(r0, b), kind::kConviction), 0u);
  for (uint64_t b = 1; b <= 8; ++b) EXPECT_EQ(count_kind(beat(r0, b), kind::kConviction), 0u);
  // The notices follow the layers in the outbox.
  EXPECT_EQ(static_cast<uint8_t>(first.back()[0]), kind::kConviction);
}

TEST(ShieldExchange, KeyEpochIsCappedAtEight) {
  const auto signers = make_signers(11);
  Member st = replica_state(signers[0]);
  for (size_t i = 1; i < 11; ++i) {
    signers[i].enrol(st.key_directory);
    const EquivocationProof p = make_proof(signers[i].sign(2, {1}), signers[i].sign(2, {2}));
    st.acfa.proofs.emplace(proof_id(p), p);
    EXPECT_EQ(key_epoch(st), std::min<uint32_t>(static_cast<uint32_t>(i), 8u));
  }
}

TEST(ShieldExchange, HostileBodiesChangeNothingOrConvictNobody) {
  const auto signers = make_signers(3);
  Member st = replica_state(signers[0]);
  submit_contribution(st.acfa, signers[0].sign(1, {5}), st.key_directory);
  const Digest root = acfa_root(st.acfa);
  const KeyDirectory dir = st.key_directory;

  // Undecodable bodies.
  for (std::string_view junk : {std::string_view(""), std::string_view("\x01", 1),
                                std::string_view("\x01\x05", 2),
                                std::string_view("\xff\xff\xff\xff\xff\xff", 6)}) {
    apply_shield(st, junk);
    EXPECT_EQ(acfa_root(st.acfa), root);
    EXPECT_EQ(st.key_directory, dir);
  }

  // A contribution with a bad signature from a known node, and a proof
  // that signers[1] equivocated whose second signature is forged.
  Member hostile = replica_state(signers[2]);
  signers[1].enrol(hostile.key_directory);
  Contribution bad = signers[1].sign(1, {9});
  bad.signature[0] ^= 1;
  hostile.acfa.contributions.emplace(contribution_id(bad), bad);
  EquivocationProof fake = make_proof(signers[1].sign(1, {1}), signers[1].sign(1, {2}));
  fake.sig_b[5] ^= 0x40;
  hostile.acfa.proofs.emplace(proof_id(fake), fake);
  // And a proof under a made-up key.
  EquivocationProof bogus = fake;
  Digest made_up{};
  made_up.fill(0xab);
  hostile.acfa.proofs.emplace(made_up, bogus);
  apply_shield(st, shield_body(hostile));
  EXPECT_TRUE(convicted_set(st.acfa, st.key_directory).empty());
  EXPECT_EQ(key_epoch(st), 0u);
  for (const auto& [id, c] : st.acfa.contributions) EXPECT_NE(c.node, signers[1].node);
}

// Every replica holding every signer's key, as after the room has met.
std::vector<Member> met_room(const std::vector<Signer>& signers) {
  std::vector<Member> room;
  for (const Signer& self : signers) {
    room.push_back(replica_state(self));
    for (const Signer& s : signers) s.enrol(room.back().key_directory);
  }
  return room;
}

ShieldBody body_of(const std::string& frame) {
  auto body = decode_shield(std::string_view(frame).substr(1));
  EXPECT_TRUE(body);
  return body ? std::move(*body) : ShieldBody{};
}

TEST(ShieldExchange, BetweenFullSendsOnlyWhatTheRoomHasNotSeenGoesOut) {
  const auto signers = make_signers(3);
  auto room = met_room(signers);
  Member& a = room[0];
  Member& b = room[1];
  submit_contribution(a.acfa, signers[0].sign(1, {1, 2}), a.key_directory);
  const auto from_a = of_kind(beat(a, 1), kind::kShield);
  ASSERT_EQ(from_a.size(), 1u);
  apply_shield(b, from_a[0].substr(1));
  EXPECT_EQ(acfa_root(b.acfa), acfa_root(a.acfa));
  // b's root moved only by what the room sent it: nothing to say.
  EXPECT_EQ(count_kind(beat(b, 1), kind::kShield), 0u);

  submit_contribution(b.acfa, signers[1].sign(1, {3, 4}), b.key_directory);
  const auto from_b = of_kind(beat(b, 2), kind::kShield);
  ASSERT_EQ(from_b.size(), 1u);
  const ShieldBody delta = body_of(from_b[0]);
  ASSERT_EQ(delta.state.contributions.size(), 1u);  // b's own, not a's again
  EXPECT_EQ(delta.state.contributions.begin()->second.node, signers[1].node);
  EXPECT_EQ(delta.directory.size(), 3u);  // the directory always goes whole
  EXPECT_EQ(delta.room_f, b.acfa.room_f);
  apply_shield(a, from_b[0].substr(1));
  EXPECT_EQ(acfa_root(a.acfa), acfa_root(b.acfa));

  // The whole state on the first eighth beat of a connection, a's own
  // contribution alone on its repair beats, nothing on the other beats while
  // nothing new arrives.
  std::vector<uint64_t> sent, repairs;
  for (uint64_t n = 2; n <= 3 * kFullShieldBeats; ++n) {
    if (repair_send_due(a.own_node, n)) repairs.push_back(n);
    const auto out = of_kind(beat(a, n), kind::kShield);
    if (out.empty()) continue;
    sent.push_back(n);
    const auto& got = body_of(out[0]).state.contributions;
    if (n == 8) {
      EXPECT_EQ(got, a.acfa.contributions);
    } else {
      ASSERT_EQ(got.size(), 1u) << n;
      EXPECT_EQ(got.begin()->second.node, signers[0].node) << n;
    }
  }
  ASSERT_EQ(repairs.size(), 2u);
  EXPECT_EQ(sent, (std::vector<uint64_t>{8, repairs[0], repairs[1]}));
}

// The beats on which a replica with this node number sends its periodic
// repair, among beats 1 .. last.
std::vector<uint64_t> repair_beats(uint64_t node, uint64_t last) {
  std::vector<uint64_t> beats;
  for (uint64_t n = 1; n <= last; ++n) {
    if (repair_send_due(node, n)) beats.push_back(n);
  }
  return beats;
}

TEST(ShieldExchange, RepairsFallOncePerPeriodOnBeatsTheNodeNumbersSpread) {
  // One node number per slot of the period, and a few real ones.
  std::vector<uint64_t> nodes;
  for (uint64_t i = 0; i < kFullShieldBeats / 8; ++i) nodes.push_back(i * 0x9e3779b97f4a7c15ull);
  for (const Signer& s : make_signers(4)) nodes.push_back(s.node);
  std::set<uint64_t> firsts;
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(i);
    const auto beats = repair_beats(nodes[i], 4 * kFullShieldBeats - 1);
    // None in the first period; then exactly one per period, always on an
    // eighth beat and a whole period apart.
    ASSERT_EQ(beats.size(), 3u);
    for (size_t k = 0; k < beats.size(); ++k) {
      EXPECT_EQ(beats[k] % 8, 0u);
      EXPECT_GE(beats[k], (k + 1) * kFullShieldBeats);
      EXPECT_LT(beats[k], (k + 2) * kFullShieldBeats);
      if (k > 0) {
        EXPECT_EQ(beats[k] - beats[k - 1], kFullShieldBeats);
      }
    }
    if (i < kFullShieldBeats / 8) firsts.insert(beats[0]);
  }
  // Node numbers that differ in their slot never repair on the same beat.
  EXPECT_EQ(firsts.size(), kFullShieldBeats / 8);

  // Through the builder: a quiet replica sends on its connection's beat 8
  // and on its repair beats, and on no other beat.
  for (uint64_t node : {nodes[0], nodes[5], nodes[kFullShieldBeats / 8 - 1], nodes.back()}) {
    Member st;
    st.own_node = node;
    std::vector<uint64_t> sent;
    for (uint64_t n = 1; n <= 3 * kFullShieldBeats; ++n) {
      std::vector<std::string> out;
      build_shield(st, n, out);
      if (!out.empty()) sent.push_back(n);
    }
    std::vector<uint64_t> want{8};
    for (uint64_t n : repair_beats(node, 3 * kFullShieldBeats)) want.push_back(n);
    EXPECT_EQ(sent, want) << node;
  }
}

// The first beat at or after from on which node repairs.
uint64_t next_repair(uint64_t node, uint64_t from) {
  while (!repair_send_due(node, from)) ++from;
  return from;
}

TEST(ShieldExchange, RepairCarriesOwnContributionsAndEveryProofWholeSendsStayWhole) {
  const auto signers = make_signers(5);
  auto room = met_room(signers);
  Member& a = room[0];
  // Two members' contributions arrive in their frames, a submits two rounds
  // of its own, and signer 4 is caught equivocating.
  for (size_t i : {1, 2}) {
    submit_contribution(room[i].acfa, signers[i].sign(1, {int64_t(i)}), room[i].key_directory);
    for (const auto& f : of_kind(beat(room[i], 1), kind::kShield)) apply_shield(a, f.substr(1));
  }
  submit_contribution(a.acfa, signers[0].sign(1, {10}), a.key_directory);
  submit_contribution(a.acfa, signers[0].sign(2, {11}), a.key_directory);
  for (int64_t v : {1, 2}) {
    AcfaState liar;
    const Contribution c = signers[4].sign(1, {v});
    liar.contributions.emplace(contribution_id(c), c);
    apply_shield(a, shield_body(a.key_directory, liar));
  }
  ASSERT_EQ(a.acfa.proofs.size(), 1u);
  ASSERT_EQ(count_kind(beat(a, 1), kind::kShield), 1u);  // a's news, once
  for (uint64_t n = 2; n < 8; ++n) ASSERT_EQ(count_kind(beat(a, n), kind::kShield), 0u);
  std::map<Digest, Contribution> own;
  for (const auto& [id, c] : a.acfa.contributions) {
    if (c.node == signers[0].node) own.emplace(id, c);
  }
  ASSERT_EQ(own.size(), 2u);
  ASSERT_GT(a.acfa.contributions.size(), own.size() + 1);

  // The connection's first eighth beat: everything.
  const auto whole = of_kind(beat(a, 8), kind::kShield);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(body_of(whole[0]).state.contributions, a.acfa.contributions);

  const uint64_t at = next_repair(a.own_node, 9);
  for (uint64_t n = 9; n < at; ++n) ASSERT_EQ(count_kind(beat(a, n), kind::kShield), 0u) << n;
  const auto repair = of_kind(beat(a, at), kind::kShield);
  ASSERT_EQ(repair.size(), 1u);
  const ShieldBody body = body_of(repair[0]);
  EXPECT_EQ(body.state.contributions, own);
  EXPECT_EQ(body.state.proofs, a.acfa.proofs);
  EXPECT_EQ(KeyDirectory(body.directory.begin(), body.directory.end()), a.key_directory);
  EXPECT_EQ(body.room_f, a.acfa.room_f);

  // A new connection starts whole again, and a newcomer's key makes the
  // next eighth beat whole, repair beat or not.
  EXPECT_EQ(body_of(of_kind(beat(a, 8), kind::kShield).at(0)).state.contributions,
            a.acfa.contributions);
  Member late = replica_state(make_signers(1, 40)[0]);
  apply_shield(a, shield_body(late));
  const uint64_t next = next_repair(a.own_node, at + 1);
  EXPECT_EQ(body_of(of_kind(beat(a, next), kind::kShield).at(0)).state.contributions,
            a.acfa.contributions);
  // Something the room has not seen yet rides along with a repair.
  const Contribution stray = signers[3].sign(2, {7});
  testing_support::place(a.acfa, stray);
  const auto with_stray = of_kind(beat(a, next + kFullShieldBeats), kind::kShield);
  ASSERT_EQ(with_stray.size(), 1u);
  auto expected = own;
  expected.emplace(contribution_id(stray), stray);
  EXPECT_EQ(body_of(with_stray[0]).state.contributions, expected);
}

TEST(ShieldExchange, AFrameTheRelayDroppedIsRepairedByItsSignersRepair) {
  // Three members that connected together, so they count beats alike. The
  // one whose delta is lost repairs last of the three: the others' repairs
  // do not carry its contribution, only its own does.
  auto signers = make_signers(3);
  std::sort(signers.begin(), signers.end(), [](const Signer& x, const Signer& y) {
    return next_repair(x.node, 1) > next_repair(y.node, 1);
  });
  ASSERT_LT(next_repair(signers[1].node, 1), next_repair(signers[0].node, 1));
  ASSERT_LT(next_repair(signers[2].node, 1), next_repair(signers[0].node, 1));
  auto room = met_room(signers);
  // dropped(i, j, n): the relay loses i's frames of beat n on their way to j.
  auto run_beat = [&](uint64_t n, auto dropped) {
    for (size_t i = 0; i < room.size(); ++i) {
      for (const std::string& f : of_kind(beat(room[i], n), kind::kShield)) {
        for (size_t j = 0; j < room.size(); ++j) {
          if (j != i && !dropped(i, j, n)) apply_shield(room[j], f.substr(1));
        }
      }
    }
  };
  auto none = [](size_t, size_t, uint64_t) { return false; };
  for (uint64_t n = 1; n <= 8; ++n) run_beat(n, none);

  // After the connection's whole sends, each submits; a's frame never
  // reaches c.
  for (size_t i = 0; i < room.size(); ++i) {
    submit_contribution(room[i].acfa, signers[i].sign(1, {int64_t(i) * 3}), room[i].key_directory);
  }
  const Digest lost = contribution_id(room[0].acfa.contributions.begin()->second);
  run_beat(9, [](size_t i, size_t j, uint64_t) { return i == 0 && j == 2; });
  EXPECT_TRUE(room[1].acfa.contributions.contains(lost));
  EXPECT_FALSE(room[2].acfa.contributions.contains(lost));

  const uint64_t at = next_repair(signers[0].node, 10);
  for (uint64_t n = 10; n < at; ++n) run_beat(n, none);
  // b's and c's repairs came and went; c still lacks a's contribution.
  EXPECT_FALSE(room[2].acfa.contributions.contains(lost));
  EXPECT_NE(acfa_root(room[2].acfa), acfa_root(room[0].acfa));
  run_beat(at, none);
  EXPECT_TRUE(room[2].acfa.contributions.contains(lost));
  for (const auto& r : room) EXPECT_EQ(acfa_root(r.acfa), acfa_root(room[0].acfa));
}

TEST(ShieldExchange, AMemberLackingKnownKeysGetsTheWholeStateOnTheNextEighthBeat) {
  const auto signers = make_signers(3);
  auto room = met_room({signers[0], signers[1]});
  Member& a = room[0];
  for (size_t i = 0; i < 2; ++i) {
    submit_contribution(room[i].acfa, signers[i].sign(1, {int64_t(i)}), room[i].key_directory);
  }
  for (size_t i = 0; i < 2; ++i) {
    for (const auto& f : of_kind(beat(room[i], 1), kind::kShield)) {
      apply_shield(room[1 - i], f.substr(1));
    }
  }
  for (uint64_t n = 2; n <= 8; ++n) beat(a, n);

  // A late joiner knows only itself; its first frame shows it.
  Member late = replica_state(signers[2]);
  const auto hello = of_kind(beat(late, 8), kind::kShield);
  ASSERT_EQ(hello.size(), 1u);
  apply_shield(a, hello[0].substr(1));
  EXPECT_TRUE(a.key_directory.contains(signers[2].node));
  for (uint64_t n = 9; n < 16; ++n) EXPECT_EQ(count_kind(beat(a, n), kind::kShield), 0u) << n;
  const auto full = of_kind(beat(a, 16), kind::kShield);
  ASSERT_EQ(full.size(), 1u);
  apply_shield(late, full[0].substr(1));
  EXPECT_EQ(acfa_root(late.acfa), acfa_root(a.acfa));
  EXPECT_EQ(late.key_directory, a.key_directory);
  // Once is enough: the joiner's later frames carry every key.
  submit_contribution(late.acfa, signers[2].sign(1, {9}), late.key_directory);
  const auto next = of_kind(beat(late, 17), kind::kShield);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(body_of(next[0]).state.contributions.size(), 1u);
  apply_shield(a, next[0].substr(1));
  EXPECT_EQ(count_kind(beat(a, 24), kind::kShield), 0u);
}

// A room whose members beat in turn, each frame reaching every other member
// as the relay would hand it on, with members submitting a tensor per round
// and one joining late: every member ends with the same shield state, and
// between full sends each contribution crosses the room once, from its
// signer.
TEST(ShieldExchange, ARoomConvergesOnDeltasAndEachContributionTravelsOnce) {
  const auto signers = make_signers(7);
  std::vector<Member> room = met_room({signers.begin(), signers.end() - 1});
  std::mt19937 rng(7);
  size_t delta_records = 0, submitted = 0;
  std::vector<uint64_t> beats(signers.size(), 0);
  auto run_beat = [&](size_t i) {
    const uint64_t n = ++beats[i];
    for (const std::string& f : of_kind(beat(room[i], n), kind::kShield)) {
      const ShieldBody body = body_of(f);
      if (body.state.contributions != room[i].acfa.contributions) {
        delta_records += body.state.contributions.size();
      }
      for (size_t j = 0; j < room.size(); ++j) {
        if (j != i) apply_shield(room[j], f.substr(1));
      }
    }
  };
  for (uint64_t round = 1; round <= 12; ++round) {
    if (round == 7) room.push_back(replica_state(signers.back()));
    for (size_t i = 0; i < room.size(); ++i) {
      std::vector<int64_t> values(16);
      for (auto& v : values) v = static_cast<int64_t>(rng() % 200000) - 100000;
      submit_contribution(room[i].acfa, signers[i].sign(round, values), room[i].key_directory);
      ++submitted;
    }
    for (int step = 0; step < 3; ++step) {
      std::vector<size_t> order(room.size());
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t i : order) run_beat(i);
    }
  }
  // Quiet beats until the joiner's request for everything has been served.
  for (int step = 0; step < 24; ++step) {
    for (size_t i = 0; i < room.size(); ++i) run_beat(i);
  }
  for (size_t i = 1; i < room.size(); ++i) {
    EXPECT_EQ(acfa_root(room[i].acfa), acfa_root(room[0].acfa)) << i;
    EXPECT_EQ(room[i].key_directory.size(), signers.size()) << i;
  }
  // Contributions outside the window were collected; the rest are there.
  EXPECT_FALSE(room[0].acfa.contributions.empty());
  // Deltas carried each submission at most once (some went in full frames
  // instead, and a delta that happened to hold the whole state counts as
  // one of those).
  EXPECT_LE(delta_records, submitted);
  EXPECT_GE(delta_records, submitted / 2);
}

TEST(ShieldExchange, AKeyArrivingWithNothingNewStillPromotesWhatWaitsForIt) {
  const auto signers = make_signers(3);
  Member a = replica_state(signers[0]);
  Member b = replica_state(signers[1]);
  // b holds a contribution of signer 2, whose key it does not know yet.
  AcfaState carrier;
  const Contribution c = signers[2].sign(1, {5});
  carrier.contributions.emplace(contribution_id(c), c);
  apply_shield(b, shield_body(b.key_directory, carrier));
  ASSERT_EQ(b.acfa.pending.size(), 1u);
  // a knows the key but holds no contributions: the same (empty) shield
  // root as b's, with one more key.
  signers[2].enrol(a.key_directory);
  ASSERT_EQ(acfa_root(a.acfa), acfa_root(b.acfa));
  apply_shield(b, shield_body(a));
  EXPECT_TRUE(b.acfa.pending.empty());
  EXPECT_EQ(b.acfa.contributions.size(), 1u);
}

}  // namespace
}  // namespace tavrin::net
