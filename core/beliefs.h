// The signed L1 belief store (Beliefs): the belief store in a form that is safe against
// hostile members and that syncs in proportion to the change.
//
// WHY
// The whole-state OR-Set (orset.h) reads removal out of a peer's clock ("it
// has seen the add and no longer has it"), accepts adds nobody signed, and
// forgets tombstones after a horizon. One forged clock entry, or a genuine
// clock with a withheld element, erases honest values; anyone adds under
// anyone's tag; a replayed old add returns after its tombstone is gone. And
// it can only travel whole. Beliefs keeps the same live set and the same
// root (live elements only, l1_root) but is built from signed operations.
//
// MODEL
// Author: a replica id r = 64 hex digits of an Ed25519 public key K(r), ":",
// 16 hex digits of incarnation. An id without a public key cannot author.
// Each author numbers its operations 1, 2, 3, ... with no gaps. Operation n
// of r (an "op") is signed by K(r) and does, atomically:
//   - retire a list of tags (t.replica, t.counter), each with
//     K(t.replica) == K(r) (an identity retires only its own values, of any
//     of its incarnations);
//   - optionally add one element under the new tag (r, n).
// A put is one op (retire the identity's earlier values of the key, add the
// new one); a delete is one op with no add. One signature per write.
//
// Context. Per author r a replica keeps c_r: every op of r with counter
// <= c_r has been applied, and nothing else of r has. c_r moves only
//   (a) by applying op c_r + 1 of r, verified against K(r), or
//   (b) by a checkpoint of r (below), verified against K(r).
// Nobody's unsigned claim (a clock, a summary, a delta's base) ever moves
// it. A replica writes only under its own id, so only it advances its own
// context by writing.
//
// Liveness. Tag (r, m) is live at a replica iff m <= c_r, the op (r, m) added
// an element, and no applied op or checkpoint retired it. Consequences:
//   - A tag (r, m) with m <= c_r that the replica does not hold is dead for
//     good: a replayed add of it is refused by the context alone, so no
//     tombstone has to be kept for it. Removals stay removed with bounded
//     memory.
//   - A retirement of a tag the replica has not reached yet (m > c_r, from
//     another incarnation of the same key) is kept as a kill record until
//     c_r passes m, and then forgotten for the same reason.
//   - Absence never removes: a delta or state that lacks a tag says nothing
//     about it. Only ops signed by the tag's own key and checkpoints signed
//     by its author remove.
// Ops of r that arrive ahead of c_r + 1 wait in a bounded per-author buffer
// and are applied when the gap closes.
//
// Checkpoint of r at n (signed by K(r)): "my ops up to n leave exactly these
// live tags of mine, (m, SHA-256(element)) for m <= n, and I retired these
// tags of my other incarnations". Applying it sets c_r := n when n > c_r:
// tags of r with m <= n that the list lacks are dead (the author says so),
// listed tags with m > old c_r become live if their element is supplied and
// matches, tags with m <= old c_r keep their local fate (dead stays dead).
// If a listed tag above the old c_r has neither its element nor a known kill,
// the checkpoint is not applied (withheld element: no advance, no removal).
// An author checkpoints itself every kCheckpointEvery ops. Retired ops are
// kept in signed form for the last kRetainOps counters of their author and
// dropped below that once a checkpoint covers them; live adds are always
// kept. Everyone keeps the newest verified checkpoint of each author to serve
// it on, so a peer that fell further behind than kRetainOps gets the
// checkpoint (one signature for the whole partition) instead of the ops.
//
// THREAT MODEL AND ARGUMENT
// Up to f members are hostile: they hold their own keys, may send any bytes,
// replay anything they saw, withhold anything, lie about what they have seen.
// They do not hold honest keys. Claim: an honest replica never (1) drops a
// value its author did not remove, (2) accepts a value its author did not
// write, (3) loses a removal.
//   (2) A tag becomes live only through an op or checkpoint of its author,
//       verified with K(author); a hostile member cannot sign for an honest
//       key, and cannot add under an id with no key (no op verifies there).
//       A v1 add is never live under the default policy (see V1 below).
//   (1) A tag leaves only through a retirement (op) signed by its own key or
//       an author checkpoint that omits it, both verified. Clocks, summaries
//       and deltas carry no removal power; a withheld element blocks the
//       context of its author at this replica (op stays missing, checkpoint
//       refused), so later material waits instead of being read as removal.
//   (3) After a tag is retired, either the replica holds a kill record for
//       it (c_r < m) or c_r >= m, and in both cases an add of it is refused.
//       c_r never goes down. A checkpoint cannot revive it: tags at or below
//       the old c_r keep their local fate, and kill records apply to every
//       checkpoint entry. Retired ops may be discarded only below the
//       author's own checkpoint, which encodes the same outcome.
// Replays of ops (counter <= c_r) are dropped; duplicates, reordering and
// truncation only delay. A hostile author can only hurt its own values
// (it can retire or equivocate about its own tags; two different ops with
// one counter both verify, the first applied wins, and honest tags are out
// of its reach because retire targets must share its key). Such an author's
// own partition may then differ between replicas: two signed ops with one
// counter are a proof of that, for whoever reports it.
// Cost bounds under attack: at most kMaxAuthors authors, kMaxPendingPerAuthor
// waiting ops per author and kMaxPendingOps in all, kMaxRetires per op and
// kMaxKills kill records; beyond a bound new material is dropped (an honest
// peer re-sends it on the next exchange). Each signature in a delta is
// verified once, before anything of the delta is applied (over two threads
// when there are many).
//
// DELTAS AND RECONCILIATION
// Summary: what a replica has, per author c_r, plus its 32-byte L1 root.
// delta_for(summary) carries, per author whose c_r exceeds the summary's:
//   - if the peer's counter is at or above op_floor_r (every op of r above
//     it is held here in signed form): the ops (peer, c_r];
//   - otherwise, or when the peer has nothing of r yet and r has a
//     checkpoint: the stored checkpoint of r, the elements of its live
//     entries above the peer's counter, and the ops above the checkpoint.
// Ops whose add was retired travel with the element hash only (the
// signature covers the hash), so dead text is neither kept nor sent.
// Joining a delta gives the same state as joining the whole state: both are
// the same ops and checkpoints of each author applied in counter order, and
// the outcome of that order is fixed by the ops alone (liveness above). The
// whole state is the delta for the empty summary. A peer lying in its
// summary only starves itself (higher counters) or gets more bytes (lower);
// it cannot make anyone drop anything.
//
// V1 INTEROP
// v1 whole states (orset.h encoding, log records "TVR1" and frames of older
// peers) still decode with OrSet::decode_state and join through import_v1:
//   - a v1 tombstone verified against the key its tag names is a retirement
//     of that tag (it was always owner-signed);
//   - a v1 clock is ignored: it never removes and never advances a context;
//   - v1 adds are refused under Policy::SignedOnly, the default: unsigned
//     adds are exactly the forgery this store closes. Under
//     Policy::UnsignedAllowed (a room setting for rooms that still have
//     members of the older version, and for the local log, which is as
//     trusted as the seed file beside it) a v1 add of a tag (r, m) whose r
//     has a key, m > c_r and no kill is held as legacy: live, removable by
//     any owner-signed retirement, and resolved when c_r reaches m (kept if
//     the author's op or checkpoint confirms that element under that tag,
//     dropped otherwise). Legacy tags are never served as signed material.
//
// ENCODINGS (codec notation of codec.h; fixed-width integers big-endian)
// Signed messages:
//   op:         "tavrin-op-v2|" author "|" counter(8) "|" flag(1: 1 add,
//               0 none) element_hash(32, zero without an add) "|"
//               n_retires(4) { len(2) replica counter(8) }*
//   checkpoint: "tavrin-checkpoint-v2|" author "|" n(8) "|" D(32)
//               D = SHA-256("tavrin-partition-v2|" n_live(8)
//                   { counter(8) element_hash(32) }* n_kills(8)
//                   { len(2) replica counter(8) }*), entries in strictly
//                   ascending counter order (a checkpoint whose entries are
//                   not is refused), kills by tag order.
// Delta (the body a delta frame carries; also the whole v2 state):
//   raw "TD" 02                        magic and version; a v1 state starts
//                                      with a varint count and is never
//                                      read as one (see is_delta)
//   varint n_authors; per author in byte order:
//     string author
//     u8 has_checkpoint; if 1:
//       varint n   (D is not sent: the receiver recomputes it)
//       varint n_live; per: varint counter, raw 32 element_hash
//       varint n_kills; per: string replica, varint counter
//       bytes signature (64)
//       varint n_texts; per: varint counter, string element
//     varint n_ops; per op in counter order:
//       varint counter
//       u8 form: 0 no add, 1 add with element text, 2 add as hash only
//       form 1: string element | form 2: raw 32 element_hash
//       varint n_retires; per: string replica, varint counter
//       bytes signature (64)
// Summary (what a replica asks with):
//   raw "TS" 02; varint n_authors; per author in byte order: string author,
//   varint context; raw 32 L1 root.
// Compact summary (what a replica repeats while nothing is asked of it):
//   raw "TC" 02; raw 32 L1 root; raw 32 SHA-256 of the summary's encoding
//   with the root zeroed (the contexts alone); varint n_authors.
//   Equal contexts digests mean equal contexts; the root tells legacy
//   (unsigned) differences apart, which no signed exchange can repair.
// Decoders refuse a wrong magic, truncation and trailing bytes, reserve no
// more than the input could hold, and verify nothing (apply does).
#ifndef TAVRIN_CORE_BELIEFS_H_
#define TAVRIN_CORE_BELIEFS_H_

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/elements.h"
#include "core/hash.h"

namespace tavrin {

class OrSet;
class SigningKey;

inline constexpr size_t kMaxAuthors = 16384;
// Room for every op a peer can be sent in op form (the kRetainOps held
// above the floor and the kCheckpointEvery before the next checkpoint):
// when a delta arrives in pieces, an add whose element was retired travels
// as its hash and waits for the later op that retires it, and everything
// after it waits too.
inline constexpr size_t kMaxPendingPerAuthor = 1024;
inline constexpr size_t kMaxPendingOps = 8192;
inline constexpr size_t kMaxRetires = 1024;
inline constexpr size_t kMaxKills = 65536;
inline constexpr size_t kMaxLegacy = size_t{1} << 20;
inline constexpr uint64_t kCheckpointEvery = 128;
inline constexpr uint64_t kRetainOps = 128;
static_assert(kMaxPendingPerAuthor >= kRetainOps + kCheckpointEvery);

// The two spacing constants above, per store (tests shrink them so that
// every path is reached with a few dozen writes).
struct BeliefsTuning {
  uint64_t checkpoint_every = kCheckpointEvery;
  uint64_t retain_ops = kRetainOps;
};

// One signed write of an author.
struct Op {
  uint64_t counter = 0;
  bool adds = false;
  std::optional<std::string> element;  // the text, when adds and still known
  Digest element_hash{};               // zero when !adds
  std::vector<Tag> retires;
  std::string signature;
  bool operator==(const Op&) const = default;
};

struct Checkpoint {
  uint64_t n = 0;
  std::vector<std::pair<uint64_t, Digest>> live;  // by counter
  std::vector<Tag> kills;                         // by tag order
  std::string signature;
  bool operator==(const Checkpoint&) const = default;
};

// One author's part of a delta.
struct AuthorDelta {
  std::string author;
  std::optional<Checkpoint> checkpoint;
  std::map<uint64_t, std::string> texts;  // elements of checkpoint entries
  std::vector<Op> ops;                    // ascending counters
  bool operator==(const AuthorDelta&) const = default;
};

struct Delta {
  std::vector<AuthorDelta> authors;  // byte order of author
  bool operator==(const Delta&) const = default;
};

struct Summary {
  std::map<std::string, uint64_t, std::less<>> contexts;
  Digest root{};
  bool operator==(const Summary&) const = default;
};

std::string op_message(std::string_view author, const Op& op);
// Op `counter` of author, signed by signer (the key the author names, for
// an op anyone will take).
Op sign_op(const SigningKey& signer, std::string_view author, uint64_t counter,
           std::optional<std::string> element, std::vector<Tag> retires = {});
Digest partition_digest(const Checkpoint& cp);
std::string checkpoint_message(std::string_view author, uint64_t n, const Digest& d);

std::string encode_delta(const Delta& d);
CodecResult<Delta> decode_delta(std::string_view bytes);
std::string encode_summary(const Summary& s);
CodecResult<Summary> decode_summary(std::string_view bytes);
// True when bytes start with the delta magic. A v1 state could start with
// the same three bytes (84 entries, the first 68 bytes long, starting with
// 02), so the magic alone does not tell them apart: the two encodings
// travel under different frame kinds and log magics, and this test only
// guards a decoder against the other one's input.
bool is_delta(std::string_view bytes);

struct CompactSummary {
  Digest root{};
  Digest contexts{};
  uint64_t authors = 0;
  bool operator==(const CompactSummary&) const = default;
};
CompactSummary compact(const Summary& s);
std::string encode_compact(const CompactSummary& c);
CodecResult<CompactSummary> decode_compact(std::string_view bytes);

// Cuts a delta into pieces whose encodings stay within budget bytes where
// possible; applied in order they give what the whole delta gives. An
// author's ops stay in counter order, and its checkpoint (with its texts)
// comes after them: the ops above it wait for it, and their retirements
// resolve its entries whose elements are gone. An add whose element was
// retired travels as its hash and waits for the op that retires it. A part
// that cannot be cut below the budget (one op, or a checkpoint with many
// entries) is a piece of its own and may exceed it.
std::vector<Delta> split(Delta d, size_t budget);

enum class Policy { SignedOnly, UnsignedAllowed };

// What applying a delta did; fallback asks the caller to reconcile again
// (or with another peer): some author's material could not be applied yet.
struct ApplyReport {
  size_t ops_applied = 0;
  size_t ops_pending = 0;
  size_t rejected = 0;  // bad signatures, bad retire targets, over a bound
  bool fallback = false;
};

class Beliefs {
 public:
  Beliefs() = default;
  explicit Beliefs(std::string own_replica, BeliefsTuning tuning = {})
      : own_(std::move(own_replica)), tuning_(tuning) {}
  // A copy points its kept adds at its own elements.
  Beliefs(const Beliefs& other);
  Beliefs& operator=(const Beliefs& other);
  Beliefs(Beliefs&&) noexcept = default;
  Beliefs& operator=(Beliefs&&) noexcept = default;

  // A put: retires this identity's live values of key (any incarnation) and
  // adds key\0value; returns the op (already applied). The pair is valid.
  Op put(std::string_view key, std::string_view value, const SigningKey& key_pair);
  // A delete: retires this identity's live values of key; nothing when it
  // has none.
  std::optional<Op> remove(std::string_view key, const SigningKey& key_pair);

  Summary summary() const;
  // What a peer with this summary lacks of this replica's state.
  Delta delta_for(const Summary& peer) const;
  // What a peer that holds author's ops up to theirs lacks of them; nothing
  // when it lacks nothing here.
  std::optional<AuthorDelta> author_delta(std::string_view author, uint64_t theirs) const;
  Delta whole() const { return delta_for(Summary{}); }
  ApplyReport apply(const Delta& d);
  // Joins a v1 state (orset.h) under the policy (see V1 INTEROP).
  void import_v1(const OrSet& v1, Policy policy);
  // Re-signs this identity's own legacy values (of any of its incarnations)
  // as ops of the own replica: a v1 log's own values become signed material
  // peers accept. One op per value; returns how many.
  size_t adopt_legacy(const SigningKey& key_pair);

  // The live store as a v1 whole state (orset.h encoding) for replicas of
  // the older version: every live element with its tags, the contexts as
  // its clock (which correctly tells them that a tag at or below a context
  // that is not listed is gone), no tombstones. legacy_only: the legacy
  // (unsigned) entries alone, with an empty clock: the part of the store a
  // delta cannot carry, for the log.
  std::string encode_v1(bool legacy_only = false) const;

  std::vector<std::string> live_elements() const;
  std::vector<std::string> values_for_key(std::string_view key) const;
  std::vector<std::string> keys(std::string_view prefix) const { return entries_.keys(prefix); }
  bool has_key(std::string_view key) const { return entries_.first_of_key(key) != entries_.end(); }
  size_t key_count() const { return entries_.key_count(); }
  size_t size() const { return entries_.size(); }
  // See ElementMap: the keys whose values changed since the last take.
  void set_journaling(bool on) { entries_.set_journaling(on); }
  bool has_changes() const { return entries_.has_changes(); }
  std::vector<std::string> take_changed_keys() { return entries_.take_changed_keys(); }
  // What the store gained since the last mark_logged(): per author whose
  // context moved, what a peer at the context it had then lacks. Joined
  // into the store as it was at the mark, it gives the store as it is now,
  // except for what no delta carries (unverified v1 entries and v1
  // tombstones), which whole_due() reports.
  Delta unlogged() const;
  bool whole_due() const { return whole_due_; }
  void require_whole() { whole_due_ = true; }
  void mark_logged() {
    unlogged_.clear();
    whole_due_ = false;
  }

  // Author ids whose context is above zero, with it.
  std::map<std::string, uint64_t, std::less<>> contexts() const { return summary().contexts; }
  Digest root() const { return entries_.root(); }
  uint64_t context(std::string_view author) const;
  // The newest verified checkpoint held of author; null when none.
  const Checkpoint* checkpoint_of(std::string_view author) const;
  size_t pending_count() const { return pending_total_; }
  size_t kill_count() const { return kills_.size(); }
  size_t legacy_count() const { return legacy_.size(); }
  // Ops held in op form (live and retired) over every author.
  size_t ops_held() const;
  const std::string& own_replica() const { return own_; }
  void set_own_replica(std::string replica) { own_ = std::move(replica); }

 private:
  // A live add at or below its author's op floor: only ever served through
  // the author's checkpoint, which lists it with its element hash, so all
  // that is kept is where its element is: the key of its entry in entries_,
  // which stays while the tag is on it. Null once retired.
  struct Kept {
    uint64_t counter;
    const std::string* element;
  };
  struct Author {
    uint64_t context = 0;
    std::map<uint64_t, Op> ops;  // every op above op_floor
    std::vector<Kept> kept;      // live adds at or below op_floor, ascending
    size_t kept_dead = 0;        // null entries of kept
    uint64_t op_floor = 0;
    std::optional<Checkpoint> checkpoint;
    std::map<uint64_t, Op> pending;
    std::set<Tag> cross_kills;  // own author only: other incarnations' tags retired
  };

  // The steps of apply(), in order.
  struct Checked;
  struct Verified;
  // Splits a delta by author, checks checkpoints (noting the retirements of
  // valid ones) and keeps the ops this store has not applied yet.
  std::vector<Checked> check_delta(const Delta& d, Verified& verified, ApplyReport& report) const;
  // Verifies every kept op signature once and keeps the valid ones, noting
  // their retirements and texts.
  void verify_ops(std::vector<Checked>& checked, Verified& verified, ApplyReport& report) const;
  // Retirements signed by the tags' own key take effect at once.
  void apply_kills(const std::set<Tag>& kills);
  // An author's checkpoint, then its ops in counter order.
  void apply_author(const Checked& c, const Verified& verified, ApplyReport& report);
  // Queues an op until its turn; false when a bound refuses it.
  bool hold_pending(Author& a, const Op& op);

  Author* author_slot(std::string_view author);
  bool verify_op(std::string_view author, const Op& op) const;
  bool op_well_formed(std::string_view author, const Op& op) const;
  void apply_op(const Interned& author, Author& a, Op op);
  void drain(const Interned& author, Author& a);
  void retire_tag(const Tag& t, std::string_view by);
  void resolve_below(const Interned& author, uint64_t upto);
  bool apply_checkpoint(const Interned& author, Author& a, const AuthorDelta& ad,
                        const std::set<Tag>& kills_in_delta,
                        const std::map<Tag, const std::string*>& texts_in_delta);
  void maybe_checkpoint_own(const SigningKey& key_pair);
  Op sign_own(std::optional<std::string> element, std::vector<Tag> retires,
              const SigningKey& key_pair);
  void drop_tag(const Tag& t);
  // Notes that author's context is about to move from `from`.
  void note_unlogged(const Interned& author, uint64_t from);
  // Drops retired ops at or below upto (a checkpoint covers them) and keeps
  // the live adds among them as Kept.
  void prune(Author& a, uint64_t upto);
  // The element of a live tag of author a, held in ops or kept; null when
  // the tag is not live there.
  static const std::string* live_text(const Author& a, uint64_t m);
  static Kept* kept_slot(Author& a, uint64_t m);

  uint64_t prune_point(const Author& a, uint64_t n) const {
    return std::min(n, a.context > tuning_.retain_ops ? a.context - tuning_.retain_ops : 0);
  }

  std::string own_;
  BeliefsTuning tuning_;
  std::map<std::string, Author, std::less<>> authors_;
  ElementMap entries_;
  std::set<Tag> kills_;                // retired tags above their author's context
  std::map<Tag, std::string> legacy_;  // unverified v1 tag -> element
  size_t pending_total_ = 0;
  // Since the last mark_logged(): author -> its context at the mark, for the
  // authors whose context moved; and whether legacy entries or v1 kills
  // changed (only a whole state carries them).
  std::map<std::string, uint64_t, std::less<>> unlogged_;
  bool whole_due_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_BELIEFS_H_
