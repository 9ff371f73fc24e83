// The shield and trust layers on the wire: the beat's builders for them and
// for conviction notices, and the appliers of received shield and trust
// frames. Like the rest of the beat, everything here runs under the state
// lock and does no I/O.
//
// ShieldFrame (kind 1) body, binary codec:
//   room_f     varint (32-bit), the sender's pin
//   directory  varint count, then per entry in ascending node number:
//              node number varint, public key 32 raw bytes
//   state      the shield state's wire form (core/acfa.h)
// A receiver also takes a body without room_f (directory and state only).
// Both forms must use up the body exactly.
//
// TrustFrame (kind 2) body: the unsigned trust ledger (core/trust.h). No
// longer sent; received from older peers, it carries no weight, as nothing
// proves its observers.
//
// SignedTrustFrame (kind 10) body: a list of signed evidence entries
// (core/trust.h, version 1), each checked on its own. The entries of one
// send are split over as many frames as keep each body within
// kTrustFrameBudget bytes.
//
// ConvictionNotice (kind 4): 9 bytes, 0x04 then the convicted node number as
// u64 big-endian. For the relay; a replica ignores it.
//
// When: a ShieldFrame with the whole shield state goes out on the first
// eighth beat of a connection and on the next eighth beat after a new
// member's key arrived or a member showed a directory lacking keys known
// here: whoever asked needs everything. Once every kFullShieldBeats beats,
// from beat kFullShieldBeats on and on an eighth beat that the replica's
// node number picks (repair_send_due), a repair ShieldFrame carries the
// replica's own contributions, every proof, the whole directory and room_f,
// but not the other members' contributions: each member repairs its own.
// In between, a ShieldFrame carries only the contributions and proofs the
// room has not seen yet (neither sent nor received here), when there are
// any; proofs alone, over no contributions, wait for an eighth beat. Every
// ShieldFrame carries the whole directory and room_f.
// SignedTrustFrames: the replica's own entries when they changed and on
// every eighth beat; on the first eighth beat of a connection and on the
// replica's periodic repair beat (repair_send_due) also other observers'
// entries, up to kWholeTrustShare bytes of them, going round the ledger
// from one such send to the next. What other observers signed reached the
// room with their own sends, so between those sends nobody forwards it; a
// late joiner gets evidence of observers that left from them. Each beat
// also refills the ledger's budget of signature checks. A
// notice once per convicted node per replica, on the first beat after the
// conviction is seen (marked when built; a connection lost before writing it
// hands it back, see unsend_notices in net/beat.h).
#ifndef TAVRIN_NET_EXCHANGE_H_
#define TAVRIN_NET_EXCHANGE_H_

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/acfa.h"
#include "core/contribution.h"
#include "core/state.h"
#include "core/trust.h"

namespace tavrin::net {

// What the sync tasks of one replica remember of the shield exchange and
// the conviction notices between beats: one per board, shared by every
// connect() and kept across connections. The builders and appliers below
// read and change it with the state lock held, as they do the state.
struct ExchangeBook {
  // Convicted nodes already reported to the relay.
  std::set<uint64_t> announced_convictions;
  // Contribution and proof ids the room already holds: sent in a ShieldFrame
  // by this replica, or received in one (the relay gave that frame to every
  // member). Only ids not in here make a ShieldFrame worth sending between
  // full sends; pruned to ids the shield state still holds.
  std::set<Digest> shield_shipped;
  // A new member's key arrived, or a member was seen lacking keys this
  // replica knows: the next eighth beat sends the whole shield state.
  bool shield_full_due = false;
  // The trust ledger's own_version when the owner's evidence last went out.
  uint64_t trust_sent_version = 0;
  // Signature checks of received evidence left in this beat (refilled by
  // the beat).
  size_t trust_verify_budget = kVerifiesPerBeat;
  // Where the next whole send's share of other observers' entries starts.
  size_t trust_cursor = 0;
};

// Whole frames, kind byte first.
std::string encode_shield(uint64_t room_f, const KeyDirectory& directory, const AcfaState& state);
// Whole frames, kind 10, as many as the entries need.
std::vector<std::string> encode_signed_trust(std::span<const SignedEvidence> entries);
inline constexpr size_t kTrustFrameBudget = 12000;
// Bytes of other observers' entries one whole send carries at most.
inline constexpr size_t kWholeTrustShare = 16 * kTrustFrameBudget;
std::string encode_notice(uint64_t node);

struct ShieldBody {
  std::optional<uint64_t> room_f;  // absent in the short form
  // As sent, in order and unchecked (a hostile sender may repeat a node).
  std::vector<std::pair<uint64_t, PublicKey>> directory;
  AcfaState state;
};
// Reads a ShieldFrame body, with room_f or without; nothing when neither
// form takes the whole body.
std::optional<ShieldBody> decode_shield(std::string_view body);

// Every this many beats a connection sends a repair ShieldFrame even when
// nobody asked for it, mending what the relay dropped. Only the signer
// re-sends a contribution: were every member to send the whole state, in a
// room of 32 with a full round window each period would cost up to a
// gigabyte of fetches. Each member's repair falls on its own eighth beat of
// the period, so a room that connected together does not send them all on
// one beat.
inline constexpr uint64_t kFullShieldBeats = 512;

// Whether beat b of a connection carries this replica's periodic repair: on
// one eighth beat of every period of kFullShieldBeats beats, the one that
// own_node picks, and never in the first period.
bool repair_send_due(uint64_t own_node, uint64_t b);

// Builders for the beat's list (out is the beat's outbox; b its number).
void build_shield(BlackboardState& st, ExchangeBook& book, uint64_t b,
                  std::vector<std::string>& out);
void build_trust(BlackboardState& st, ExchangeBook& book, uint64_t b,
                 std::vector<std::string>& out);
void build_conviction_notices(BlackboardState& st, ExchangeBook& book, uint64_t b,
                              std::vector<std::string>& out);

// Raises the local pin by the sender's (counting the keys known before this
// frame), adds the sender's directory entries whose keys hash to their node
// numbers, then merges the state and looks for equivocations.
void apply_shield(BlackboardState& st, ExchangeBook& book, std::string_view body);
// An old unsigned ledger: ignored.
void apply_trust(BlackboardState& st, std::string_view body);
// Takes each entry that its observer signed, within the ledger's bounds and
// the beat's budget of checks; a body that does not decode changes nothing.
void apply_signed_trust(BlackboardState& st, ExchangeBook& book, std::string_view body);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_EXCHANGE_H_
