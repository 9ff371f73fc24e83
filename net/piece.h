// Messages longer than the relay's cap, carried in pieces.
//
// A message is one relay message as it would go out whole: its kind byte,
// then its body (a sealed frame in a sealed room, a plain frame in a plain
// one). When it is longer than the cap and no blob store can hold it, its
// body is cut into slices and each slice travels as a Piece frame (kind 11;
// in a sealed room the piece is itself sealed, kind 27, so that only
// holders of the room secret can put pieces into a receiver's buffers):
//
//   raw 32     id: SHA-256 of the whole message (kind byte and body)
//   varint     index, 0-based, below count
//   varint     count, 1..kMaxPieces
//   u8         inner kind: the message's kind byte
//   rest       slice `index` of the message's body (not empty)
//
// A receiver keeps the slices per id, and once it holds all `count` of them
// joins them in index order behind the inner kind and takes the result only
// when it hashes to the id; the message then goes through every check a
// message received whole goes through (classify, open, the room's rules,
// the layer's decoder). A piece names no other piece, pointer or piece of a
// piece as its inner kind. Because the id is a content hash, the same
// message sent again completes a reassembly left half-done by lost pieces,
// and one already taken in is recognised and skipped.
//
// What a receiver holds is bounded per connection (PieceLimits): bytes held,
// messages open at once (the oldest open one gives way to a new one), the
// size of one message, and the beats a message may wait for its next piece.
// Conflicting pieces (another count or inner kind for the same id, other
// bytes at an index already held) end the message's reassembly: its sender
// repeats whole states and answers summaries, so nothing waits for it.
// Older replicas ignore kinds 11 and 27; a replica cuts only messages that
// could not reach them anyway.
#ifndef TAVRIN_NET_PIECE_H_
#define TAVRIN_NET_PIECE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hash.h"
#include "net/recent.h"

namespace tavrin::net {

inline constexpr uint32_t kMaxPieces = 4096;
// The id, the longest index and count (kMaxPieces fits two varint bytes;
// three allowed) and the inner kind.
inline constexpr size_t kPieceHeader = 32 + 3 + 3 + 1;

struct PieceLimits {
  size_t message_bytes = size_t{32} << 20;  // one message, kind byte included
  size_t held_bytes = size_t{32} << 20;     // all open messages of a connection
  size_t open_messages = 64;
  uint64_t expiry_beats = 16;  // beats without a new piece before a message is dropped
  size_t remembered = 256;     // ids of messages taken in, skipped when they come again
};

struct Piece {
  Digest id{};
  uint32_t index = 0;
  uint32_t count = 0;
  uint8_t inner = 0;
  std::string_view bytes;
};

// The body of a Piece frame (without its kind byte).
std::string encode_piece(const Piece& p);
// A well-formed piece: index below count, count 1..kMaxPieces, an inner
// kind that may be carried in pieces, at least one byte. Views point into
// body.
std::optional<Piece> decode_piece(std::string_view body);
// Whether a message of this kind byte may travel in pieces.
bool cuttable(uint8_t inner);

// The Piece frames (kind byte 11, then the body) that carry message, each
// slice at most `slice` bytes. Empty when the message is shorter than two
// bytes, its kind may not be cut, or it needs more than kMaxPieces pieces.
std::vector<std::string> cut(std::string_view message, size_t slice);

// One connection's reassembly of received pieces.
class Reassembler {
 public:
  explicit Reassembler(PieceLimits limits = {}) : limits_(limits), done_(limits.remembered) {}

  // Takes one piece's body; returns the whole message (kind byte, then
  // body) when this piece completed it and it hashes to its id.
  std::optional<std::string> add(std::string_view body);
  // One beat passed: messages that got no piece for expiry_beats go.
  void tick();

  size_t open_messages() const { return open_.size(); }
  size_t held_bytes() const { return held_; }

 private:
  struct Partial {
    uint32_t count = 0;
    uint8_t inner = 0;
    std::map<uint32_t, std::string> slices;
    size_t bytes = 0;
    uint64_t touched = 0;  // the beat of the last piece
    uint64_t started = 0;  // arrival order, for giving way
  };
  using Open = std::map<Digest, Partial>;

  void drop(Open::iterator it);
  // Frees room for `bytes` more and one more message, oldest first, never
  // `keep`; false when even that cannot make room.
  bool make_room(size_t bytes, const Digest& keep);

  PieceLimits limits_;
  Open open_;
  PointerMemory done_;
  size_t held_ = 0;
  uint64_t beats_ = 0;
  uint64_t arrivals_ = 0;
};

}  // namespace tavrin::net

#endif  // TAVRIN_NET_PIECE_H_
