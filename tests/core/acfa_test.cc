/*
 * Tests the shield state: signed contributions per round, the window of rounds kept around the
 * frontier, the pending holding area for rounds too far ahead or unknown signers, equivocation
 * proofs and convictions, the room_f pin and the wire encoding. Tests build states with the
 * shield_support helpers (signers, directories, place) and then drive submit_contribution,
 * deliver_contribution, promote_pending, trim_pending, merge_shield and detect_equivocations,
 * checking the maps they leave. Every merged state first goes through over_the_wire, so each merge
 * sees only what the encoding carries.
 */
#include "core/acfa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/krum.h"
#include "core/merkle.h"
#include "core/shield.h"
#include "tests/core/shield_support.h"

namespace tavrin {
namespace {

using testing_support::directory_of;
using testing_support::make_signers;
using testing_support::place;
using testing_support::Signer;

// Collects the distinct rounds in a contribution map, so whole windows can be compared as sets.
std::set<uint64_t> rounds_of(const std::map<Digest, Contribution>& m) {
  std::set<uint64_t> out;
  for (const auto& [id, c] : m) out.insert(c.round);
  return out;
}

// A state as another replica would send it: encoded and decoded again.
AcfaState over_the_wire(const AcfaState& s) {
  std::string buf;
  encode_acfa_state(buf, s);
  // value() throws when decoding fails, which fails the calling test.
  return decode_acfa_state(std::string_view(buf)).value();
}

TEST(Acfa, FreshState) {
  const AcfaState s;
  // One signer in the directory and no proofs, so nobody can be convicted.
  const KeyDirectory dir = directory_of(make_signers(1));
  EXPECT_TRUE(convicted_set(s, dir).empty());
  // With no contributions the root is the Merkle root of an empty list.
  EXPECT_EQ(acfa_root(s), merkle_root({}));
  EXPECT_FALSE(frontier_round(s).has_value());
  // Even an empty state reports a quorum of 2, the smallest any case here expects.
  EXPECT_EQ(gc_quorum(s), 2u);
}

TEST(Acfa, TwoDifferentSubmissionsConvictTheSigner) {
  const auto signers = make_signers(1);
  const Signer& me = signers[0];
  const KeyDirectory dir = directory_of(signers);
  AcfaState s;
  submit_contribution(s, me.sign(3, {65536}), dir);
  submit_contribution(s, me.sign(3, {65536}), dir);  // same values: nothing new
  EXPECT_EQ(s.contributions.size(), 1u);
  EXPECT_TRUE(s.proofs.empty());
  EXPECT_TRUE(convicted_set(s, dir).empty());

  // Same signer and round with different values: this record is stored beside the first and yields
  // one proof, filed under its own proof_id.
  submit_contribution(s, me.sign(3, {131072}), dir);
  EXPECT_EQ(s.contributions.size(), 2u);
  ASSERT_EQ(s.proofs.size(), 1u);
  const auto& [key, proof] = *s.proofs.begin();
  EXPECT_EQ(key, proof_id(proof));
  EXPECT_EQ(proof.node, me.node);
  EXPECT_EQ(proof.round, 3u);
  EXPECT_EQ(convicted_set(s, dir), std::set<uint64_t>{me.node});
  // The conviction needs the key: a directory without it convicts nobody.
  EXPECT_TRUE(convicted_set(s, KeyDirectory{}).empty());
}

// With one signer the quorum of 2 is never reached, so there is no frontier, and the run is
// measured from the lowest round held.
TEST(Acfa, SingleSignerKeepsTheRunFromItsLowestRound) {
  const auto signers = make_signers(1);
  const KeyDirectory dir = directory_of(signers);
  AcfaState s;
  for (uint64_t r : {1, 2, 3}) submit_contribution(s, signers[0].sign(r, {1}), dir);
  EXPECT_EQ(gc_quorum(s), 2u);  // one signer: min(1, 1, 32) + 1
  EXPECT_FALSE(frontier_round(s).has_value());
  EXPECT_EQ(rounds_of(s.contributions), (std::set<uint64_t>{1, 2, 3}));

  // Run 1..3 ends at 3: round 20 lies beyond 3 + 8 and is collected at once,
  // its id forgotten with it; round 11 is the last one kept.
  const Contribution far = signers[0].sign(20, {1});
  submit_contribution(s, far, dir);
  EXPECT_EQ(rounds_of(s.contributions), (std::set<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(s.accepted.contains(contribution_id(far)));
  EXPECT_TRUE(s.pending.empty());
  // Round 11 is exactly 3 + 8 and is kept. Round 12 lies beyond it and is collected like round 20.
  submit_contribution(s, signers[0].sign(11, {1}), dir);
  submit_contribution(s, signers[0].sign(12, {1}), dir);
  EXPECT_EQ(rounds_of(s.contributions), (std::set<uint64_t>{1, 2, 3, 11}));
  // Collection removed the far rounds from accepted as well, so each accepted id still names a
  // held contribution.
  EXPECT_EQ(s.accepted.size(), s.contributions.size());
}

TEST(Acfa, FrontierHoldsRoundsTooFarAhead) {
  const auto signers = make_signers(3);
  const KeyDirectory dir = directory_of(signers);
  AcfaState s;
  for (const Signer& x : signers) {
    for (uint64_t r : {10, 11}) deliver_contribution(s, x.sign(r, {1}), dir);
  }
  EXPECT_EQ(gc_quorum(s), 2u);
  // Three signers with a quorum of 2: rounds 10 and 11 both have quorum, so the frontier is 11.
  EXPECT_EQ(frontier_round(s), 11u);

  const Contribution ahead = signers[0].sign(20, {2});
  // 20 is beyond 11 + 8 = 19, so it waits in pending instead of entering the window.
  deliver_contribution(s, ahead, dir);
  EXPECT_TRUE(s.pending.contains(contribution_id(ahead)));
  EXPECT_FALSE(s.contributions.contains(contribution_id(ahead)));
  const Contribution edge = signers[0].sign(19, {2});
  // 19 equals 11 + 8, the farthest round still taken straight in.
  deliver_contribution(s, edge, dir);
  EXPECT_TRUE(s.contributions.contains(contribution_id(edge)));
}

TEST(Acfa, FrontierFollowsQuorumRoundsInStepsOfAtMostNine) {
  const auto signers = make_signers(3);
  struct Case {
    std::vector<uint64_t> quorum_rounds;
    std::optional<uint64_t> want;
  } cases[] = {
      {{}, std::nullopt},     {{5}, 5},
      {{10, 19, 30}, 19},                                                  // gaps 9 and 11
      {{10, 11, 12, 40}, 12}, {{UINT64_MAX - 3, UINT64_MAX}, UINT64_MAX},  // saturating step
  };
  // Two signers per listed round give each one quorum. The frontier climbs through quorum rounds
  // while each gap is at most nine, so {10, 19, 30} stops at 19 because 30 - 19 = 11. {10, 11, 12,
  // 40} stops at 12 for the same reason.
  for (const Case& c : cases) {
    AcfaState s;
    for (uint64_t r : c.quorum_rounds) {
      place(s, signers[0].sign(r, {1}));
      place(s, signers[1].sign(r, {1}));
    }
    place(s, signers[2].sign(77, {1}));  // one signer alone is no quorum
    EXPECT_EQ(frontier_round(s), c.want) << c.quorum_rounds.size();
  }
}

TEST(Acfa, QuorumFollowsSignerCountAndPin) {
  struct Case {
    size_t signers;
    uint64_t room_f;
    uint64_t want;
  } cases[] = {
      {1, 1, 2},  {2, 5, 2},     {3, 5, 2},
      {7, 5, 3},  {9, 2, 3},     {9, 0, 2},  // unpinned: max(1, 9 / 8) = 1
      {40, 0, 6}, {200, 32, 33}, {200, 0, 26},
  };
  const auto signers = make_signers(200);
  for (const Case& c : cases) {
    AcfaState s;
    s.room_f = c.room_f;
    for (size_t i = 0; i < c.signers; ++i) place(s, signers[i].sign(1, {1}));
    // The unpinned cases match max(1, n / 8) + 1: 40 signers give 5 + 1 = 6, and 200 give 25 + 1 =
    // 26. With 200 signers and a pin of 32 the quorum is 33.
    EXPECT_EQ(gc_quorum(s), c.want) << c.signers << " " << c.room_f;
  }
}

TEST(Acfa, PromotionReadsTheFrontierOncePerPass) {
  const auto signers = make_signers(2);
  const KeyDirectory dir = directory_of(signers);
  AcfaState s;
  // Both signers at round 20 put the frontier at 20.
  for (const Signer& x : signers) deliver_contribution(s, x.sign(20, {1}), dir);
  ASSERT_EQ(frontier_round(s), 20u);
  for (uint64_t r : {29, 30}) {
    for (const Signer& x : signers) deliver_contribution(s, x.sign(r, {1}), dir);
  }
  EXPECT_EQ(s.pending.size(), 4u);  // both beyond 20 + 8
  // Round 21 now has quorum and is within reach, so the frontier steps to 21 while 29 and 30 stay
  // pending.
  for (const Signer& x : signers) deliver_contribution(s, x.sign(21, {1}), dir);
  ASSERT_EQ(frontier_round(s), 21u);

  // One pass, frontier 21: round 29 comes in and moves the frontier to 29,
  // round 30 waits for the next pass.
  promote_pending(s, dir);
  EXPECT_EQ(frontier_round(s), 29u);
  EXPECT_EQ(rounds_of(s.pending), std::set<uint64_t>{30});
  // This pass reads frontier 29, and 30 lies within 29 + 8, so it enters.
  promote_pending(s, dir);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_EQ(frontier_round(s), 30u);
}

TEST(Acfa, UnknownSignersWaitAndTrimKeepsTheHighestRounds) {
  const auto signers = make_signers(1);
  const Signer stranger(99);
  const KeyDirectory dir = directory_of(signers);
  AcfaState s;
  std::vector<std::tuple<uint64_t, Digest>> held;
  // 300 records from a signer missing from the directory, rounds 1..30 ten times each. None can be
  // checked, so all of them wait.
  for (int i = 0; i < 300; ++i) {
    const Contribution c = stranger.sign(1 + i % 30, {i});
    deliver_contribution(s, c, dir);
    held.emplace_back(c.round, contribution_id(c));
  }
  EXPECT_EQ(s.pending.size(), 300u);  // bounded only by the trim
  trim_pending(s);
  ASSERT_EQ(s.pending.size(), kMaxPending);
  std::sort(held.begin(), held.end());
  for (size_t i = 0; i < held.size(); ++i) {
    // Sorted by round and then id, the 44 dropped are rounds 1..4 and the four smallest ids of
    // round 5. That leaves 300 - 44 = 256, the size of kMaxPending these assertions imply.
    EXPECT_EQ(s.pending.contains(std::get<1>(held[i])), i >= 44) << i;
  }

  // Once the key is known, the next pass accepts what is within the window.
  KeyDirectory with_key = dir;
  stranger.enrol(with_key);
  promote_pending(s, with_key);
  // The assertions ask only that promotion empties pending and that collection afterwards leaves
  // some contributions.
  gc_contributions(s);
  EXPECT_TRUE(s.pending.empty());
  EXPECT_FALSE(s.contributions.empty());
}

TEST(Acfa, TrimCutsEntriesAboveTheFrontierFirst) {
  const auto signers = make_signers(3);
  const KeyDirectory dir = directory_of(signers);
  const Signer stranger(99);
  AcfaState s;
  for (const Signer& x : signers) place(s, x.sign(20, {1}));
  // Three signers at round 20 settle the frontier at 20.
  ASSERT_EQ(frontier_round(s), 20u);
  std::vector<Digest> low, high;
  for (int i = 0; i < 200; ++i) {
    const Contribution a = stranger.sign(15 + i % 5, {i});  // at or below the frontier
    const Contribution b = stranger.sign(21 + i % 5, {i});  // above it
    deliver_contribution(s, a, dir);
    deliver_contribution(s, b, dir);
    low.push_back(contribution_id(a));
    high.push_back(contribution_id(b));
  }
  deliver_contribution(s, stranger.sign(5, {0}), dir);  // below 20 - 7: dropped outright
  trim_pending(s);
  EXPECT_EQ(s.pending.size(), kMaxPending);
  for (const Digest& id : low) EXPECT_TRUE(s.pending.contains(id));
  // The 200 entries at or below the frontier plus 56 above it make up the 256 of kMaxPending, so
  // every cut fell on rounds above the frontier.
  EXPECT_EQ(std::count_if(high.begin(), high.end(),
                          [&](const Digest& id) { return s.pending.contains(id); }),
            56);
  // Nothing below 13 = 20 - 7 survives, the same floor that dropped round 5.
  EXPECT_TRUE(std::all_of(s.pending.begin(), s.pending.end(),
                          [](const auto& e) { return e.second.round >= 13; }));
}

TEST(Acfa, HoldingAreaIsBoundedInAllAndPerSigner) {
  struct Case {
    const char* name;
    size_t signers;
    int rounds_each;  // far ahead, per signer in turn
    int total;
    size_t kept;      // the first arrivals are kept
  };
  const Case cases[] = {
      {"20 known signers, 15 rounds each: the room's bound", 20, 15, 300, kMaxPending},
      {"one signer, 40 rounds: its own share", 3, 40, 40, kMaxPendingPerSigner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signers = make_signers(c.signers);
    const KeyDirectory dir = directory_of(signers);
    AcfaState s;
    for (const Signer& x : signers) place(s, x.sign(1, {1}));
    std::vector<Contribution> ahead;
    for (int i = 0; i < c.total; ++i) {
      // Signer i / rounds_each sends rounds from 50 upward, far ahead of round 1, where every
      // signer placed one record. In the second case i / 40 is always 0, so a single signer sends
      // all 40.
      ahead.push_back(signers[i / c.rounds_each].sign(50 + i % c.rounds_each, {i}));
    }
    for (const Contribution& x : ahead) deliver_contribution(s, x, dir);
    // Arrivals are kept in order until a bound is hit. Later ones are refused on delivery rather
    // than trimmed afterwards.
    ASSERT_EQ(s.pending.size(), c.kept);
    for (int i = 0; i < c.total; ++i) {
      EXPECT_EQ(s.pending.contains(contribution_id(ahead[i])), static_cast<size_t>(i) < c.kept)
          << i;
    }
    // A newer copy of a held entry still goes in.
    deliver_contribution(s, ahead[3], dir);
    EXPECT_EQ(s.pending.size(), c.kept);
    // Another signer's share is its own while the room has space.
    deliver_contribution(s, signers.back().sign(60, {1}), dir);
    // In the first case the room is already full, and the last signer, none of whose entries were
    // kept, gets nothing: min(kept + 1, kMaxPending) is kMaxPending. In the second case signer 2
    // takes a fresh slot.
    EXPECT_EQ(s.pending.size(), std::min(c.kept + 1, kMaxPending));
  }
}

TEST(Acfa, BadSignaturesAreDropped) {
  const auto signers = make_signers(1);
  const KeyDirectory dir = directory_of(signers);
  AcfaState s;
  Contribution c = signers[0].sign(1, {1});
  // One flipped bit in the signature.
  c.signature[5] ^= 1;
  EXPECT_EQ(check_contribution(s, c, dir), CheckResult::BadSignature);
  submit_contribution(s, c, dir);
  EXPECT_TRUE(s.contributions.empty());
  EXPECT_TRUE(s.pending.empty());
  // With no key the signature cannot be checked, and the result is UnknownSigner.
  EXPECT_EQ(check_contribution(s, c, KeyDirectory{}), CheckResult::UnknownSigner);

  const Contribution good = signers[0].sign(1, {1});
  EXPECT_EQ(check_contribution(s, good, dir), CheckResult::Verified);
  submit_contribution(s, good, dir);
  // Once held, the same record is Known even against an empty directory.
  EXPECT_EQ(check_contribution(s, good, KeyDirectory{}), CheckResult::Known);
}

TEST(Acfa, RoomPinRules) {
  struct Set {
    uint64_t requested;
    size_t keys;
    uint64_t want;
  } sets[] = {{5, 1, 1}, {5, 13, 5}, {5, 9, 3}, {0, 13, 1}, {40, 100, 32}, {2, 2, 1}, {3, 3, 1}};
  for (const Set& c : sets) {
    AcfaState s;
    s.room_f = 7;
    // The earlier 7 is replaced by the request, bounded by what the key count supports: 5 with 9
    // keys gives 3, 40 with 100 keys gives 32, and a request of 0 gives 1.
    set_room_f(s, c.requested, c.keys);
    EXPECT_EQ(s.room_f, c.want) << c.requested << " " << c.keys;
  }

  struct Raise {
    uint64_t pin;
    uint64_t announced;
    size_t keys;
    uint64_t want;
  } raises[] = {
      {1, 4, 9, 3},      {3, 1, 9, 3}, {1, 0, 9, 1}, {5, 0, 1, 5},
      {5, 4, 2, 1},      {0, 4, 9, 3}, {0, 1, 9, 1}, {5, 1, 9, 3},  // capped by what 9 keys support
      {1, 100, 200, 32},
  };
  for (const Raise& c : raises) {
    AcfaState s;
    s.room_f = c.pin;
    // The result is the larger of pin and announcement, bounded by the keys, which can lower a pin
    // ({5, 4, 2} gives 1). An announcement of 0 leaves the pin as it is, even 5 with 1 key.
    raise_room_f(s, c.announced, c.keys);
    EXPECT_EQ(s.room_f, c.want) << c.pin << " " << c.announced << " " << c.keys;
  }
  AcfaState s;
  raise_room_f(s, 4, 9);
  raise_room_f(s, 1, 9);  // a later smaller announcement leaves it
  EXPECT_EQ(s.room_f, 3u);
}

TEST(Acfa, WireFormRoundTripsAndRefusesDamage) {
  const auto signers = make_signers(3);
  const KeyDirectory dir = directory_of(signers);
  AcfaState s;
  s.room_f = 4;
  // Values include -2 and INT64_MIN, so negative numbers and the extreme value must survive the
  // round trip.
  for (const Signer& x : signers) submit_contribution(s, x.sign(2, {1, -2, INT64_MIN}), dir);
  // A second round-2 record from signer 0 with other values produces the one proof.
  submit_contribution(s, signers[0].sign(2, {5}), dir);
  deliver_contribution(s, Signer(77).sign(2, {}), dir);  // pending: not sent
  ASSERT_EQ(s.proofs.size(), 1u);
  ASSERT_EQ(s.pending.size(), 1u);

  std::string buf;
  encode_acfa_state(buf, s);
  const std::optional<AcfaState> back = decode_acfa_state(std::string_view(buf));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->contributions, s.contributions);
  EXPECT_EQ(back->proofs, s.proofs);
  EXPECT_TRUE(back->pending.empty());
  EXPECT_TRUE(back->accepted.empty());
  // Only contributions and proofs cross the wire: pending, accepted and room_f come back empty or
  // 0, and the root still matches.
  EXPECT_EQ(back->room_f, 0u);
  EXPECT_EQ(acfa_root(*back), acfa_root(s));
  std::string again;
  encode_acfa_state(again, *back);
  // Encoding the decoded state gives the same bytes again.
  EXPECT_EQ(again, buf);

  // A trailing byte and every proper prefix are refused, so the decoder must consume the buffer
  // exactly.
  EXPECT_FALSE(decode_acfa_state(std::string_view(buf + '\0')).has_value());
  for (size_t cut = 0; cut < buf.size(); ++cut) {
    ASSERT_FALSE(decode_acfa_state(std::string_view(buf).substr(0, cut)).has_value()) << cut;
  }
  // Two zero counts, in the layout RepeatedWireKeysCollapse writes by hand, decode successfully.
  EXPECT_TRUE(decode_acfa_state(std::string_view("\x00\x00", 2)).has_value());
}

TEST(Acfa, RepeatedWireKeysCollapse) {
  const Signer s(1);
  const Contribution a = s.sign(1, {1}), b = s.sign(1, {2});
  const Digest key = contribution_id(a);
  std::string buf;
  // Hand-built wire form: a count of 2, then two entries under the same key, then a closing count
  // of 0.
  write_varint(buf, 2);
  for (const Contribution* c : {&a, &b}) {
    write_raw(buf, as_view(key));
    encode_contribution(buf, *c);
  }
  write_varint(buf, 0);
  const auto st = decode_acfa_state(std::string_view(buf));
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->contributions.size(), 1u);
  // Under a repeated key, the later entry is the one kept.
  EXPECT_EQ(st->contributions.begin()->second, b);
}

TEST(Acfa, ReplicasConvergeWhateverTheMergeOrder) {
  const auto signers = make_signers(4);
  const KeyDirectory dir = directory_of(signers);
  std::vector<AcfaState> replicas(4);
  for (size_t i = 0; i < 4; ++i) {
    for (uint64_t r = 1; r <= 3; ++r) {
      submit_contribution(replicas[i], signers[i].sign(r, {int64_t(i), int64_t(r)}), dir);
    }
  }
  submit_contribution(replicas[3], signers[3].sign(2, {9, 9}), dir);  // an equivocator

  // Starts from one replica and merges the others in the given order, running detection after each
  // merge.
  const auto merged = [&](std::vector<size_t> order) {
    AcfaState local = replicas[order[0]];
    for (size_t i = 1; i < order.size(); ++i) {
      merge_shield(local, over_the_wire(replicas[order[i]]), dir);
      detect_equivocations(local, dir);
    }
    return local;
  };
  const AcfaState a = merged({0, 1, 2, 3}), b = merged({3, 2, 1, 0}), c = merged({2, 0, 3, 1});
  // Four replicas with three rounds each, plus the equivocator's second round-2 record: 12 + 1 =
  // 13.
  EXPECT_EQ(a.contributions.size(), 13u);
  EXPECT_EQ(acfa_root(a), acfa_root(b));
  EXPECT_EQ(acfa_root(a), acfa_root(c));
  EXPECT_EQ(convicted_set(a, dir), std::set<uint64_t>{signers[3].node});

  // Merging a state into itself changes neither the root nor the contributions.
  AcfaState self = a;
  merge_shield(self, over_the_wire(a), dir);
  detect_equivocations(self, dir);
  EXPECT_EQ(acfa_root(self), acfa_root(a));
  EXPECT_EQ(self.contributions, a.contributions);
}

TEST(Acfa, ConflictingContributionsArrivingTogetherAreProven) {
  const auto signers = make_signers(2);
  const KeyDirectory dir = directory_of(signers);
  AcfaState sender;
  place(sender, signers[0].sign(4, {1}));
  // Three different values from signer 0 for round 4 form a single conflict group.
  place(sender, signers[0].sign(4, {2}));
  place(sender, signers[0].sign(4, {3}));
  Contribution twin = signers[1].sign(4, {1});  // equal content, second signature
  place(sender, twin);
  // Signer 1's second copy keeps the content and breaks the signature, so it proves nothing
  // against signer 1.
  twin.signature[63] ^= 0x01;
  place(sender, twin);

  AcfaState local;
  merge_shield(local, over_the_wire(sender), dir);
  EXPECT_TRUE(local.proofs.empty());  // the merge alone forms no proof
  detect_equivocations(local, dir);
  EXPECT_EQ(local.proofs.size(), 1u);  // one attempt per group
  EXPECT_EQ(convicted_set(local, dir), std::set<uint64_t>{signers[0].node});
}

TEST(Acfa, ReceivedProofsAreKeptUnderTheirOwnIdsAndOnlyWhenTheyVerify) {
  const auto signers = make_signers(2);
  const KeyDirectory dir = directory_of(signers);
  const Signer outsider(50);
  AcfaState local;
  place(local, signers[0].sign(1, {1}));
  const Digest before = acfa_root(local);

  struct Case {
    const char* name;
    EquivocationProof proof;
    bool convicts;
  };
  EquivocationProof forged = make_proof(signers[1].sign(1, {1}), signers[1].sign(1, {2}));
  forged.sig_b[0] ^= 1;
  EquivocationProof same = make_proof(signers[1].sign(1, {1}), signers[1].sign(1, {1}));
  const Case cases[] = {
      {"valid, under a bogus key", make_proof(signers[0].sign(1, {1}), signers[0].sign(1, {2})),
       true},
      {"forged second half", forged, false},
      {"equal hashes, real signatures", same, false},
      {"signer without a key", make_proof(outsider.sign(1, {1}), outsider.sign(1, {2})), false},
  };
  for (const Case& c : cases) {
    AcfaState received;
    // The received proof is filed under a bogus key instead of its own id.
    Digest bogus{};
    bogus.fill(0xee);
    received.proofs.emplace(bogus, c.proof);
    AcfaState l = local;
    merge_shield(l, over_the_wire(received), dir);
    EXPECT_FALSE(l.proofs.contains(bogus)) << c.name;
    // A kept proof lands under proof_id whatever key it arrived under. Only the valid case is
    // kept, changes the root and convicts exactly one node.
    EXPECT_EQ(l.proofs.contains(proof_id(c.proof)), c.convicts) << c.name;
    EXPECT_EQ(acfa_root(l) != before, c.convicts) << c.name;
    EXPECT_EQ(convicted_set(l, dir).contains(c.proof.node), c.convicts) << c.name;
    EXPECT_EQ(convicted_set(l, dir).size(), c.convicts ? 1u : 0u) << c.name;
  }
}

TEST(Acfa, ProofsStayOnePerSignerTheSmallestIdInAnyOrder) {
  const auto signers = make_signers(3);
  const KeyDirectory dir = directory_of(signers);
  // Signer 0 equivocates in every round; each round gives one more valid
  // proof. Signer 1 signs many different pairs for one round.
  std::vector<EquivocationProof> all;
  for (uint64_t r = 1; r <= 20; ++r) {
    all.push_back(make_proof(signers[0].sign(r, {1}), signers[0].sign(r, {2})));
  }
  for (int64_t v = 1; v <= 20; ++v) {
    all.push_back(make_proof(signers[1].sign(5, {v}), signers[1].sign(5, {-v})));
  }
  std::map<uint64_t, Digest> smallest;
  for (const EquivocationProof& p : all) {
    const Digest id = proof_id(p);
    auto [it, fresh] = smallest.try_emplace(p.node, id);
    // The expected survivor for each node is the smallest proof_id among its proofs.
    if (!fresh && id < it->second) it->second = id;
  }

  // Each proof in its own frame, forwards and backwards, and all in one.
  AcfaState forwards, backwards, at_once, all_received;
  for (const EquivocationProof& p : all) all_received.proofs.emplace(proof_id(p), p);
  for (size_t i = 0; i < all.size(); ++i) {
    AcfaState one, other;
    one.proofs.emplace(proof_id(all[i]), all[i]);
    // other takes proofs from the end of the list, so the backwards state sees them in reverse
    // order.
    other.proofs.emplace(proof_id(all[all.size() - 1 - i]), all[all.size() - 1 - i]);
    merge_shield(forwards, over_the_wire(one), dir);
    merge_shield(backwards, over_the_wire(other), dir);
  }
  merge_shield(at_once, over_the_wire(all_received), dir);
  for (const AcfaState* s : {&forwards, &backwards, &at_once}) {
    ASSERT_EQ(s->proofs.size(), 2u);
    for (const auto& [id, p] : s->proofs) EXPECT_EQ(id, smallest.at(p.node));
    EXPECT_EQ(convicted_set(*s, dir), (std::set<uint64_t>{signers[0].node, signers[1].node}));
    EXPECT_EQ(acfa_root(*s), acfa_root(at_once));
    // Remembered proof checks stay within the two proofs kept.
    EXPECT_LE(s->proof_checks.size(), 2u);
  }

  // Locally, through submissions and detection, the same bound holds.
  AcfaState local;
  for (uint64_t r = 1; r <= 20; ++r) {
    submit_contribution(local, signers[0].sign(r, {1}), dir);
    submit_contribution(local, signers[0].sign(r, {2}), dir);
  }
  detect_equivocations(local, dir);
  // Twenty equivocating rounds still end in one proof for the signer.
  EXPECT_EQ(local.proofs.size(), 1u);
  EXPECT_EQ(convicted_set(local, dir), std::set<uint64_t>{signers[0].node});
}

TEST(Acfa, GarbageUnderAGenuineProofsKeyDoesNotUndoTheConviction) {
  const auto signers = make_signers(2);
  const KeyDirectory dir = directory_of(signers);
  const EquivocationProof real = make_proof(signers[1].sign(3, {1}), signers[1].sign(3, {2}));
  const Digest id = proof_id(real);
  AcfaState local;
  local.proofs.emplace(id, real);
  ASSERT_EQ(convicted_set(local, dir), std::set<uint64_t>{signers[1].node});

  EquivocationProof garbage = real;
  garbage.sig_a[0] ^= 1;
  AcfaState received;
  received.proofs.emplace(id, garbage);
  // The received entry shares the id but fails its signature check.
  merge_shield(local, over_the_wire(received), dir);
  // The held genuine proof is left in place.
  EXPECT_EQ(local.proofs.at(id), real);
  EXPECT_EQ(convicted_set(local, dir), std::set<uint64_t>{signers[1].node});

  // The other way round, the genuine proof replaces garbage held under its
  // key, so replicas end up with the same proof whatever came first.
  AcfaState other;
  other.proofs.emplace(id, garbage);
  AcfaState genuine;
  genuine.proofs.emplace(id, real);
  merge_shield(other, over_the_wire(genuine), dir);
  EXPECT_EQ(other.proofs.at(id), real);
  EXPECT_EQ(convicted_set(other, dir), std::set<uint64_t>{signers[1].node});
}

TEST(Acfa, FarBehindReplicaAdoptsTheSendersLastEightRounds) {
  const auto signers = make_signers(3);
  const KeyDirectory dir = directory_of(signers);
  AcfaState local, sender;
  for (const Signer& x : signers) {
    for (uint64_t r : {1, 2}) place(local, x.sign(r, {1}));
    for (uint64_t r = 20; r <= 30; ++r) place(sender, x.sign(r, {int64_t(r)}));
  }
  ASSERT_EQ(frontier_round(local), 2u);
  merge_shield(local, over_the_wire(sender), dir);
  std::set<uint64_t> want;
  // The sender's frontier is 30, and the replica takes its last eight rounds, 23..30, three
  // signers each: 8 × 3 = 24. Rounds 1 and 2 fall out of the window.
  for (uint64_t r = 23; r <= 30; ++r) want.insert(r);
  EXPECT_EQ(rounds_of(local.contributions), want);
  EXPECT_EQ(local.contributions.size(), 24u);
  EXPECT_EQ(frontier_round(local), 30u);
  EXPECT_TRUE(local.pending.empty());
}

TEST(Acfa, ForgedQuorumCannotWipeTheWindow) {
  // A member's state that claims a settled run far ahead, signed by nodes
  // nobody knows (or with bad signatures), plus one genuine contribution of
  // its own: nothing of the receiver's current rounds may be dropped.
  const auto signers = make_signers(3);
  const KeyDirectory dir = directory_of(signers);
  AcfaState local;
  for (const Signer& x : signers) {
    for (uint64_t r : {1, 2}) place(local, x.sign(r, {1}));
  }
  const auto strangers = make_signers(3, 100);
  AcfaState sender;
  for (uint64_t r = 20; r <= 30; ++r) {
    for (const Signer& x : strangers) place(sender, x.sign(r, {1}));
    Contribution bad = signers[1].sign(r, {2});
    bad.signature[0] ^= 1;
    place(sender, bad);
  }
  // Signer 0's round-30 record is genuine but alone: one signer against a quorum of 2.
  place(sender, signers[0].sign(30, {1}));
  const auto before = local.contributions;
  merge_shield(local, over_the_wire(sender), dir);
  for (const auto& [id, c] : before) EXPECT_TRUE(local.contributions.contains(id));
  // Nothing ahead entered the window, and rounds 1 and 2 remain.
  EXPECT_EQ(rounds_of(local.contributions), (std::set<uint64_t>{1, 2}));
}

TEST(Acfa, ThrowawayKeysAheadDoNotMoveTheWindow) {
  // Five members settled rounds 1..3. Two fresh keys, self-certifying and
  // so in the directory, sign runs far ahead and up to the last round
  // there is; they come in states that hold the honest rounds too, and
  // one by one. The window stays where the members are, and resolve keeps
  // answering their rounds.
  const auto honest = make_signers(5);
  const auto throwaway = make_signers(2, 200);
  KeyDirectory dir = directory_of(honest);
  // Enrolling puts the throwaway keys in the directory, so their records verify.
  for (const Signer& x : throwaway) x.enrol(dir);
  AcfaState local;
  for (uint64_t r = 1; r <= 3; ++r) {
    for (size_t i = 0; i < honest.size(); ++i) {
      submit_contribution(local, honest[i].sign(r, {int64_t(i + 1) << 16}), dir);
    }
  }
  ASSERT_EQ(frontier_round(local), 3u);
  const std::vector<std::vector<uint64_t>> runs = {
      {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008},
      {UINT64_MAX - 2, UINT64_MAX - 1, UINT64_MAX},
      {UINT64_MAX},
  };
  const auto before = local.contributions;
  std::vector<std::optional<std::vector<double>>> answers;
  // Aggregates for rounds 1..3 taken before any flood, to compare after each run.
  for (uint64_t r = 1; r <= 3; ++r) answers.push_back(resolve_state(local, dir, r, 1).aggregate);
  // Each run arrives twice: once inside a copy of the local state, then one round at a time in
  // single-round states.
  for (const auto& run : runs) {
    AcfaState sender = local;
    for (uint64_t r : run) {
      for (const Signer& x : throwaway) place(sender, x.sign(r, {7}));
    }
    merge_shield(local, over_the_wire(sender), dir);
    for (uint64_t r : run) {
      AcfaState one;
      place(one, throwaway[0].sign(r, {7}));
      place(one, throwaway[1].sign(r, {7}));
      merge_shield(local, over_the_wire(one), dir);
    }
    EXPECT_EQ(local.contributions, before);
    EXPECT_EQ(frontier_round(local), 3u);
    for (uint64_t r = 1; r <= 3; ++r) {
      const auto got = resolve_state(local, dir, r, 1).aggregate;
      ASSERT_TRUE(got.has_value()) << r;
      EXPECT_EQ(got, answers[r - 1]);
    }
  }
  // Whatever is held for the two throwaway keys stays within two per-signer shares.
  EXPECT_LE(local.pending.size(), 2 * kMaxPendingPerSigner);
  // The members' own next round still goes in as before.
  for (size_t i = 0; i < honest.size(); ++i) {
    submit_contribution(local, honest[i].sign(4, {int64_t(i + 1) << 16}), dir);
  }
  // The honest round 4 reaches quorum and moves the frontier by one, as usual.
  EXPECT_EQ(frontier_round(local), 4u);
}

TEST(Acfa, BoundsHoldUnderFloods) {
  const auto signers = make_signers(8);
  const KeyDirectory dir = directory_of(signers);
  const auto strangers = make_signers(4, 200);
  // A fixed seed makes the flood the same on every run.
  std::mt19937_64 rng(11);
  AcfaState local;
  for (int wave = 0; wave < 6; ++wave) {
    AcfaState received;
    for (int i = 0; i < 700; ++i) {
      const uint64_t round = 1 + rng() % 60;
      // Two of every three records come from directory signers, the rest from strangers.
      const bool known = i % 3 != 0;
      const Signer& x =
          known ? signers[rng() % signers.size()] : strangers[rng() % strangers.size()];
      place(received, x.sign(round, {int64_t(rng() % 5)}));
    }
    merge_shield(local, over_the_wire(received), dir);
    detect_equivocations(local, dir);
    EXPECT_LE(local.pending.size(), kMaxPending);
    const std::set<uint64_t> rounds = rounds_of(local.contributions);
    if (!rounds.empty()) {
      // Held rounds never span more than 15, though the flood spreads over rounds 1..60.
      EXPECT_LE(*rounds.rbegin() - *rounds.begin(), 15u) << wave;
    }
    // Every accepted id is still held, either in the window or in pending.
    for (const Digest& id : local.accepted) {
      EXPECT_TRUE(local.contributions.contains(id) || local.pending.contains(id));
    }
  }
}

TEST(Acfa, RememberedChecksChangeNoResult) {
  const auto signers = make_signers(6);
  const KeyDirectory dir = directory_of(signers);
  AcfaState sender;
  for (size_t i = 0; i < signers.size(); ++i) {
    place(sender, signers[i].sign(1, {int64_t(i), -int64_t(i) * 3}));
  }
  AcfaState warm;
  merge_shield(warm, over_the_wire(sender), dir);
  // One merge leaves a remembered check for each verified contribution, carrying the hash of its
  // values.
  ASSERT_EQ(warm.verified.size(), signers.size());
  for (const auto& [id, check] : warm.verified) {
    EXPECT_EQ(check.content, content_hash(warm.contributions.at(id).values));
  }
  AcfaState cold = warm;
  // cold holds the same contributions with no remembered checks, so its results come from checking
  // afresh.
  cold.verified.clear();

  const auto ids = [](const std::vector<Candidate>& cs) {
    std::vector<Digest> out;
    for (const Candidate& c : cs) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(eligible_contributions(warm, 1, dir)), ids(eligible_contributions(cold, 1, dir)));
  EXPECT_EQ(aggregate_round(warm, 1, dir, 1).mean, aggregate_round(cold, 1, dir, 1).mean);

  // Under another key for one node the remembered check does not count.
  KeyDirectory swapped = dir;
  // Node 2 now maps to signer 5's public key, so the check remembered under node 2's own key must
  // not count.
  swapped[signers[2].node] = signers[5].key.public_key();
  const auto e = eligible_contributions(warm, 1, swapped);
  EXPECT_EQ(e.size(), signers.size() - 1);
  for (const Candidate& c : e) EXPECT_NE(c.contribution->node, signers[2].node);
  EXPECT_EQ(ids(e), ids(eligible_contributions(cold, 1, swapped)));

  // Collected contributions take their remembered checks with them.
  AcfaState moved = warm;
  // Round 40 from all six signers moves the window past round 1, and the checks of collected
  // records go with them.
  for (const Signer& x : signers) submit_contribution(moved, x.sign(40, {1}), dir);
  for (const auto& [id, check] : moved.verified) {
    EXPECT_TRUE(moved.contributions.contains(id) || moved.pending.contains(id));
  }
}

TEST(Acfa, RememberedProofChecksChangeNoConviction) {
  const auto signers = make_signers(3);
  KeyDirectory dir = directory_of(signers);
  const Signer late(60);
  AcfaState received;
  const auto add = [&](const EquivocationProof& p) { received.proofs.emplace(proof_id(p), p); };
  add(make_proof(signers[0].sign(1, {1}), signers[0].sign(1, {2})));  // holds
  EquivocationProof forged = make_proof(signers[1].sign(1, {1}), signers[1].sign(1, {2}));
  forged.sig_a[3] ^= 1;
  add(forged);                                            // fails
  add(make_proof(late.sign(1, {1}), late.sign(1, {2})));  // signer not known yet
  AcfaState local;
  merge_shield(local, over_the_wire(received), dir);
  // Only the proof that holds leaves a remembered check: the forged one fails, and the late
  // signer's is not kept.
  EXPECT_EQ(local.proof_checks.size(), 1u);
  EXPECT_EQ(convicted_set(local, dir), std::set<uint64_t>{signers[0].node});

  AcfaState cold = local;
  cold.proof_checks.clear();
  // Clearing the remembered checks gives the same convictions.
  EXPECT_EQ(convicted_set(cold, dir), convicted_set(local, dir));

  // The late signer's proof was not kept without its key; it counts once the
  // key is known and the proof arrives again (as it does with every re-send).
  late.enrol(dir);
  EXPECT_EQ(convicted_set(local, dir), std::set<uint64_t>{signers[0].node});
  merge_shield(local, over_the_wire(received), dir);
  EXPECT_EQ(convicted_set(local, dir), (std::set<uint64_t>{signers[0].node, late.node}));
  // A remembered outcome under another key is not used.
  KeyDirectory swapped = dir;
  // Node 0 now maps to signer 2's public key.
  swapped[signers[0].node] = signers[2].key.public_key();
  EXPECT_FALSE(convicted_set(local, swapped).contains(signers[0].node));
}

TEST(Acfa, AlteredRecordUnderAnHonestKeyIsCheckedAfresh) {
  const auto signers = make_signers(3);
  const KeyDirectory dir = directory_of(signers);
  AcfaState local;
  for (const Signer& x : signers) submit_contribution(local, x.sign(1, {5, 6}), dir);
  const Digest before = acfa_root(local);

  // Another member re-sends our contributions with the values changed but the
  // ids and signatures kept: none of it may pass as known.
  AcfaState forged;
  for (const auto& [id, c] : local.contributions) {
    Contribution altered = c;
    altered.values[1] = 7;
    forged.contributions.emplace(id, altered);
  }
  merge_shield(local, over_the_wire(forged), dir);
  detect_equivocations(local, dir);
  // Root, values and pending are unchanged and nobody is convicted, so the altered records were
  // neither taken nor treated as conflicts.
  EXPECT_EQ(acfa_root(local), before);
  for (const auto& [id, c] : local.contributions) EXPECT_EQ(c.values[1], 6);
  EXPECT_TRUE(local.pending.empty());
  EXPECT_TRUE(convicted_set(local, dir).empty());
}

TEST(Acfa, TenThousandContributionsInOneRound) {
  const auto signers = make_signers(100);
  KeyDirectory dir = directory_of(signers);
  AcfaState received;
  // 100 known signers and 9,900 more whose keys are known too: 10,000
  // contributions of round 1 arrive in one state.
  std::vector<Signer> more;
  more.reserve(9900);
  for (int i = 0; i < 9900; ++i) {
    Seed seed{};
    // The two low bytes of i make each seed distinct for i below 65536, and 9900 is below that.
    seed[0] = static_cast<uint8_t>(i);
    seed[1] = static_cast<uint8_t>(i >> 8);
    seed[2] = 0xab;
    // Copies signers[0] and then replaces its key and node, so every extra signer signs with its
    // own key.
    more.emplace_back(signers[0]);
    more.back().key = SigningKey::from_seed(seed);
    more.back().node = node_num_of(more.back().key.public_key());
    more.back().enrol(dir);
  }
  for (const Signer& s : signers) place(received, s.sign(1, {1, 2}));
  for (const Signer& s : more) place(received, s.sign(1, {3, 4}));
  ASSERT_EQ(received.contributions.size(), 10000u);
  AcfaState local;
  merge_shield(local, over_the_wire(received), dir);
  detect_equivocations(local, dir);
  EXPECT_EQ(local.contributions.size(), 10000u);
  EXPECT_TRUE(local.pending.empty());
  // All 10,000 contributions go in, and round 1 has quorum.
  EXPECT_EQ(frontier_round(local), 1u);
}

TEST(Acfa, OldRoundsSentAgainDoNotSlideTheWindowBack) {
  const auto signers = make_signers(5);
  const KeyDirectory dir = directory_of(signers);
  AcfaState old_state, local;
  for (uint64_t r = 1; r <= 30; ++r) {
    for (const Signer& x : signers) {
      const Contribution c = x.sign(r, {int64_t(r)});
      // old_state receives only rounds 1..3, while local receives all 30.
      if (r <= 3) submit_contribution(old_state, c, dir);
      submit_contribution(local, c, dir);
    }
  }
  ASSERT_EQ(frontier_round(local), 30u);
  const Digest root = acfa_root(local);
  const size_t kept = local.contributions.size();

  // A member replays a state from the first rounds: it is older than the
  // window, so nothing of it is taken and the window stays where it was.
  merge_shield(local, over_the_wire(old_state), dir);
  detect_equivocations(local, dir);
  EXPECT_EQ(frontier_round(local), 30u);
  EXPECT_EQ(local.contributions.size(), kept);
  EXPECT_EQ(acfa_root(local), root);
  EXPECT_TRUE(local.pending.empty());
  // Frontier 30 keeps rounds 23..30, so nothing below 23 is held.
  for (const auto& [id, c] : local.contributions) EXPECT_GE(c.round, 23u);

  // The lowest round of the window is still taken.
  AcfaState edge;
  const Signer late(70);
  KeyDirectory with_late = dir;
  late.enrol(with_late);
  // A new signer's record at 23, the lowest round of the window, is still taken.
  edge.contributions.emplace(contribution_id(late.sign(23, {1})), late.sign(23, {1}));
  merge_shield(local, over_the_wire(edge), with_late);
  EXPECT_EQ(local.contributions.size(), kept + 1);
}

}  // namespace
}  // namespace tavrin
