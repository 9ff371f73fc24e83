// How L1 travels between the replicas of a room: signed deltas pushed as
// they are written, and summaries that find and repair what anyone missed.
// Everything here runs with the state lock held and does no I/O (the relay
// client seals, sends and offloads what it builds).
//
// Push. Each replica sends its own new ops (kind 3) as soon as the link is
// idle after a write (net/sync.cc coalesces a burst into one delta), and on
// every beat whatever of its own is still unsent. Only the author pushes
// its ops, so a write costs the room one delta from its author, however
// many members there are: nobody forwards what it merely received.
//
// Anti-entropy. Every eighth beat a replica sends its compact summary
// (kind 5, "TC": root and a digest of its per-author contexts, about 70
// bytes). A receiver whose contexts digest differs sends its full summary
// ("TS": per author its context) on its next beat, at most once per
// kSummaryGap beats; so does a replica at the first beat of a connection
// (a newcomer or one that reconnects) and one whose join was left waiting
// for missing material. A receiver of a full summary answers with the ops
// of each author the sender lacks (delta_for, per author), cut into frames
// that fit the relay:
//   - the author itself answers at once;
//   - any other holder waits 2 + h beats, h = a hash of its own id and the
//     author's mod kSpread, plus a beat per kCountersPerBeat counters owed
//     (up to kReplyGap: a long answer takes time to arrive and apply); the
//     pieces of someone else's answer that arrive meanwhile (the relay gives
//     every member the same frames, so one answer serves the room) move its
//     start past them and restart that wait (kReplyGap more while a
//     checkpoint is still to come), and it is dropped once they cover all
//     it holds. An author that is gone is still served, by whoever's h
//     comes first, not by everyone;
//   - an answer for an author repeats no sooner than kReplyGap beats, so a
//     member that keeps asking for everything gets it at a bounded rate;
//   - a full summary that arrives within kSummaryGap beats of an answer
//     (anyone's) that brought all it lacks of an author crossed that answer
//     on the way and draws no other;
//   - at most kBurstBytes of answers go out per beat; a longer one goes on
//     over the next beats.
// A sender that lies in its summary starves itself (claims more) or draws
// answers at that bounded rate (claims less); a delta can never remove an
// honest value (core/beliefs.h), so nothing here can be turned against the
// receiver's state.
//
// v1 peers. Kind 0 (a v1 whole state) is joined with Beliefs::import_v1
// under the room's policy. A replica whose room admits unsigned members
// also sends its live store as a v1 state when its root moved and every
// eighth beat, so that replicas of the older version converge with it.
#ifndef TAVRIN_NET_GOSSIP_H_
#define TAVRIN_NET_GOSSIP_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"

namespace tavrin::net {

using Outbox = std::vector<std::string>;

// One sync task's L1 bookkeeping (a task per connect(), kept across its
// reconnections): what it pushed, its beat count and the answers it owes.
// Per task, since a replica in two rooms pushes its writes to both and
// answers each room's questions in that room.
struct BeliefSync {
  // Own ops up to this counter have gone to the room as deltas.
  uint64_t sent_own = 0;
  // The own checkpoint last pushed (its counter). Peers drop the retired
  // ops a checkpoint covers only once they hold it, so each new one follows
  // the ops it covers; without it every peer would keep every retired op of
  // a writer for ever.
  uint64_t sent_checkpoint = 0;
  // The beat counter over all connections of the task.
  uint64_t beats = 0;
  // The beat the full summary is due on (0: none due), and the beat it
  // was last sent on: a peer that differs asks for it, at a bounded rate.
  uint64_t summary_due = 0;
  uint64_t summary_sent = 0;
  // Answers owed to summaries of peers that lack ops of an author: the
  // lowest counter a peer asked from and the beat the answer is due on;
  // dropped when a delta of someone else that covers it comes first. An
  // answer is not repeated within kReplyGap beats of the last one for the
  // same author (sent_at, from sent_from), whoever asks, nor within
  // kReplyGap beats of someone else's answer that covered it.
  struct Reply {
    uint64_t from = 0;
    uint64_t due = 0;  // 0: none owed
    uint64_t sent_from = 0;
    uint64_t sent_at = 0;
    bool more = false;  // a long answer under way: the rest is owed
    // Counters (ahead_from, ahead_to] the room was sent beyond `from` by
    // someone else's answer, waiting for the gap before them (0, 0: none).
    uint64_t ahead_from = 0;
    uint64_t ahead_to = 0;
    // The lowest counter asked from since the answer was owed: once someone
    // else's answer covered it, the same question within kReplyGap beats is
    // not answered again (that answer is on its way to the asker).
    uint64_t asked = 0;
    // The latest run (run_from, run_to] of the author's counters anyone
    // sent the room, and the beat it last grew (run_to 0: none). A full
    // summary that arrives within kSummaryGap beats of it and lacks no more
    // than the run brought was written before its sender applied the run,
    // and draws no answer.
    uint64_t run_from = 0;
    uint64_t run_to = 0;
    uint64_t run_at = 0;
  };
  std::map<std::string, Reply, std::less<>> replies;
  // The root the last v1 whole state was sent with (rooms that admit
  // unsigned members only).
  Digest v1_sent_root{};
};

inline constexpr uint64_t kSummaryEvery = 8;
inline constexpr uint64_t kSummaryGap = 4;
inline constexpr uint64_t kSpread = 4;
inline constexpr uint64_t kReplyGap = 16;
// Counters of an author's answer per beat of a holder's extra wait.
inline constexpr uint64_t kCountersPerBeat = 1024;
// At most about this many bytes of deltas per push and per beat's answers:
// a long catch-up goes out over several beats instead of flooding the
// relay's queues for every member at once.
inline constexpr size_t kBurstBytes = 256 * 1024;
// Delta bodies are cut to this many bytes: a piece, with its kind byte and
// a seal's nonce, tag and encoding byte, stays within the relay's cap.
size_t delta_budget();

// The own ops not yet sent, as delta frames (the eager path and every beat).
void push_own(BlackboardState& st, BeliefSync& l1, Outbox& out);
// One beat of L1: push_own, the answers due, the full summary when due
// (first_beat: the connection's first beat, which always sends it), the
// compact one every kSummaryEvery beats, and the v1 state where the room
// admits unsigned members.
void gossip_beat(BlackboardState& st, BeliefSync& l1, bool first_beat, Outbox& out);

// Receivers of kinds 3 and 5; apply_l1 dispatches to them and is false for
// other kinds.
void apply_delta(BlackboardState& st, BeliefSync& l1, std::string_view body);
void apply_summary(BlackboardState& st, BeliefSync& l1, std::string_view body);
bool apply_l1(BlackboardState& st, BeliefSync& l1, uint8_t kind, std::string_view body);
// Kind 0, which needs no bookkeeping.
void apply_v1_state(BlackboardState& st, std::string_view body);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_GOSSIP_H_
