#include "net/gossip.h"

#include <algorithm>
#include <optional>

#include "core/hash.h"
#include "proto/wire.h"
#include "core/orset.h"
#include "net/frame.h"

namespace tavrin::net {

namespace {

// Room for the kind byte, a seal's header, encoding byte and tag, and what
// DEFLATE may add to a body it cannot shrink.
constexpr size_t kFrameMargin = 128;

// Frames of one author's part while allowance lasts (the first piece always
// goes; a part with a checkpoint goes whole, since its ops wait for the
// checkpoint that comes last). Returns the counter up to which the
// author's ops went out, or 0 when nothing did.
uint64_t put_part(AuthorDelta ad, size_t& allowance, Outbox& out) {
  const bool whole = ad.checkpoint.has_value();
  Delta d;
  d.authors.push_back(std::move(ad));
  uint64_t upto = 0;
  for (Delta& piece : split(std::move(d), delta_budget())) {
    if (allowance == 0 && !whole) break;
    std::string body = encode_delta(piece);
    allowance = body.size() >= allowance ? 0 : allowance - body.size();
    const AuthorDelta& part = piece.authors.back();
    if (part.checkpoint) upto = std::max(upto, part.checkpoint->n);
    if (!part.ops.empty()) upto = std::max(upto, part.ops.back().counter);
    out.push_back(make_frame(kind::kBeliefDelta, body));
  }
  return upto;
}

uint64_t reply_delay(const BlackboardState& st, std::string_view author) {
  const std::string& own = st.beliefs.own_replica();
  if (author == own) return 0;
  std::string seed = own;
  seed.push_back('|');
  seed.append(author);
  const Digest h = sha256(seed);
  return 2 + h[0] % kSpread;
}

// A holder's wait before answering for someone else: its stagger, and one
// beat more per kCountersPerBeat counters owed (up to kReplyGap), the time
// a long answer takes to arrive and be applied here (fetched from the blob
// store, under the load of a room catching up).
uint64_t first_delay(const BlackboardState& st, std::string_view author, uint64_t owed) {
  const uint64_t stagger = reply_delay(st, author);
  if (stagger == 0) return 0;
  return stagger + std::min(kReplyGap, owed / kCountersPerBeat);
}

// The counters of an author a delta part brings to whoever lacks them from
// `from` on: (from, to]. A checkpoint stands for everything up to it; ops
// follow it, or the ones before them, without a gap.
struct Span {
  uint64_t from = 0;
  uint64_t to = 0;
};

std::optional<Span> span_of(const AuthorDelta& ad) {
  if (ad.checkpoint) return Span{0, ad.ops.empty() ? ad.checkpoint->n : ad.ops.back().counter};
  if (ad.ops.empty()) return std::nullopt;
  return Span{ad.ops.front().counter - 1, ad.ops.back().counter};
}

// Widens the run (from, to] by s when they overlap or touch; false when the
// run is empty (to 0) or apart from s.
bool extend(uint64_t& from, uint64_t& to, Span s) {
  if (to == 0 || s.from > to || s.to < from) return false;
  from = std::min(from, s.from);
  to = std::max(to, s.to);
  return true;
}

// An answer someone else is giving need not be given again. The relay gives
// every member the same frames, so what arrives here reached the asker too:
// the owed answer starts after what has arrived. A long answer comes in
// pieces, and one with a checkpoint sends the ops above the checkpoint first
// (they wait for it), so a piece that starts beyond `from` is kept as the
// run `ahead` until the gap before it is filled. While pieces keep coming the
// answer waits its stagger again, and once they cover all held here it is
// dropped; if they stop (the answering member left), it goes on from where
// they stopped.
void note_covered(const BlackboardState& st, BeliefSync& l1, std::string_view author,
                  BeliefSync::Reply& r, Span s) {
  if (s.to <= r.from) return;
  if (s.from <= r.from) {
    r.from = s.to;
  } else if (!extend(r.ahead_from, r.ahead_to, s)) {
    // Apart from the run held: only an earlier one replaces it.
    if (r.ahead_to != 0 && s.from >= r.ahead_from) return;
    r.ahead_from = s.from;
    r.ahead_to = s.to;
  }
  if (r.ahead_to != 0 && r.ahead_from <= r.from) {
    r.from = std::max(r.from, r.ahead_to);
    r.ahead_from = r.ahead_to = 0;
  }
  if (r.from >= st.beliefs.context(author)) {
    r.due = 0;
    r.more = false;
    r.ahead_from = r.ahead_to = 0;
    r.sent_at = l1.beats;
    r.sent_from = r.asked;
    return;
  }
  // Pieces beyond a gap are the ops above a checkpoint that is still on its
  // way, and a checkpoint piece is large (it may go through the blob
  // store): a holder gives it the longer wait. The author answers at once.
  const uint64_t stagger = reply_delay(st, author);
  const uint64_t wait = stagger != 0 && r.ahead_to != 0 ? kReplyGap : 0;
  r.due = std::max(r.due, l1.beats + 1 + wait + stagger);
}

// Pieces that overlap or touch the run of the last kReplyGap beats extend
// it; any other starts a new one.
void note_run(const BeliefSync& l1, BeliefSync::Reply& r, Span s) {
  const bool lately = l1.beats < r.run_at + kReplyGap;
  if (!lately || !extend(r.run_from, r.run_to, s)) {
    r.run_from = s.from;
    r.run_to = s.to;
  }
  r.run_at = l1.beats;
}

void want_summary(BeliefSync& l1) {
  const uint64_t at = std::max(l1.beats + 1, l1.summary_sent + kSummaryGap);
  if (l1.summary_due == 0 || l1.summary_due > at) l1.summary_due = at;
}

void send_replies(BlackboardState& st, BeliefSync& l1, Outbox& out) {
  size_t allowance = kBurstBytes;
  for (auto& [author, r] : l1.replies) {
    if (r.due == 0 || r.due > l1.beats || allowance == 0) continue;
    r.due = 0;
    if (!r.more && r.sent_at != 0 && r.sent_from <= r.from && l1.beats < r.sent_at + kReplyGap) {
      continue;
    }
    auto ad = st.beliefs.author_delta(author, r.from);
    if (!ad) continue;
    if (!r.more) {
      r.sent_at = l1.beats;
      r.sent_from = r.from;
    }
    const uint64_t upto = put_part(std::move(*ad), allowance, out);
    // The rest of a long answer goes on the next beats.
    r.more = upto < st.beliefs.context(author);
    if (r.more) {
      r.from = upto;
      r.due = l1.beats + 1;
    }
  }
  std::erase_if(l1.replies, [&](const auto& e) {
    const BeliefSync::Reply& r = e.second;
    const bool answered_lately = r.sent_at != 0 && l1.beats < r.sent_at + kReplyGap;
    const bool run_lately = r.run_to != 0 && l1.beats < r.run_at + kReplyGap;
    return r.due == 0 && !answered_lately && !run_lately;
  });
}

}  // namespace

size_t delta_budget() { return proto::kMaxPayloadBytes - kFrameMargin; }

void push_own(BlackboardState& st, BeliefSync& l1, Outbox& out) {
  const std::string& own = st.beliefs.own_replica();
  if (own.empty()) return;
  auto ad = st.beliefs.author_delta(own, l1.sent_own);
  const Checkpoint* cp = st.beliefs.checkpoint_of(own);
  const bool new_checkpoint = cp != nullptr && cp->n > l1.sent_checkpoint && cp->n <= l1.sent_own;
  if (!ad && !new_checkpoint) return;
  if (!ad) {
    ad.emplace();
    ad->author = own;
  }
  // A checkpoint goes once the ops it covers have gone: the room holds
  // their texts, so it needs none.
  if (new_checkpoint && !ad->checkpoint) ad->checkpoint = *cp;
  size_t allowance = kBurstBytes;
  // What does not fit goes with the next push or beat.
  const uint64_t upto = put_part(std::move(*ad), allowance, out);
  l1.sent_own = std::max(l1.sent_own, upto);
  if (new_checkpoint) l1.sent_checkpoint = cp->n;
}

void gossip_beat(BlackboardState& st, BeliefSync& l1, bool first_beat, Outbox& out) {
  ++l1.beats;
  push_own(st, l1, out);
  send_replies(st, l1, out);
  const Summary own = st.beliefs.summary();
  if (first_beat || (l1.summary_due != 0 && l1.summary_due <= l1.beats)) {
    out.push_back(make_frame(kind::kBeliefSummary, encode_summary(own)));
    l1.summary_sent = l1.beats;
    l1.summary_due = 0;
  } else if (l1.beats % kSummaryEvery == 0) {
    out.push_back(make_frame(kind::kBeliefSummary, encode_compact(compact(own))));
  }
  if (st.policy == Policy::UnsignedAllowed &&
      (first_beat || own.root != l1.v1_sent_root || l1.beats % kSummaryEvery == 0)) {
    out.push_back(make_frame(kind::kBelief, st.beliefs.encode_v1()));
    l1.v1_sent_root = own.root;
  }
}

void apply_delta(BlackboardState& st, BeliefSync& l1, std::string_view body) {
  auto d = decode_delta(body);
  if (!d) return;
  const ApplyReport report = st.beliefs.apply(*d);
  for (const AuthorDelta& ad : d->authors) {
    const auto span = span_of(ad);
    // Only authors held here get an entry: names in a delta cost nothing.
    if (!span || st.beliefs.context(ad.author) == 0) continue;
    BeliefSync::Reply& r = l1.replies[ad.author];
    note_run(l1, r, *span);
    if (r.due != 0) note_covered(st, l1, ad.author, r, *span);
  }
  if (report.fallback) want_summary(l1);
}

void apply_summary(BlackboardState& st, BeliefSync& l1, std::string_view body) {
  if (auto c = decode_compact(body)) {
    const Summary own = st.beliefs.summary();
    if (c->root == own.root) return;
    if (c->contexts != compact(own).contexts) want_summary(l1);
    return;
  }
  auto peer = decode_summary(body);
  if (!peer) return;
  const Summary own = st.beliefs.summary();
  for (const auto& [author, mine] : own.contexts) {
    auto p = peer->contexts.find(author);
    const uint64_t theirs = p == peer->contexts.end() ? 0 : p->second;
    if (theirs >= mine) continue;
    BeliefSync::Reply& r = l1.replies[author];
    if (r.due == 0 && r.run_to >= mine && r.run_from <= theirs &&
        l1.beats < r.run_at + kSummaryGap) {
      continue;
    }
    const uint64_t due = l1.beats + 1 + first_delay(st, author, mine - theirs);
    if (r.due == 0) {
      r.from = theirs;
      r.due = due;
      r.ahead_from = r.ahead_to = 0;
      r.asked = theirs;
    } else {
      r.from = std::min(r.from, theirs);
      r.asked = std::min(r.asked, theirs);
      r.due = std::min(r.due, due);
    }
  }
  for (const auto& [author, theirs] : peer->contexts) {
    if (theirs > st.beliefs.context(author)) {
      want_summary(l1);
      break;
    }
  }
}

bool apply_l1(BlackboardState& st, BeliefSync& l1, uint8_t kind, std::string_view body) {
  if (kind == kind::kBeliefDelta) {
    apply_delta(st, l1, body);
  } else if (kind == kind::kBeliefSummary) {
    apply_summary(st, l1, body);
  } else {
    return false;
  }
  return true;
}

void apply_v1_state(BlackboardState& st, std::string_view body) {
  auto received = OrSet::decode_state(body);
  if (!received) return;
  received->drop_invalid_elements();
  st.beliefs.import_v1(*received, st.policy);
}

}  // namespace tavrin::net
