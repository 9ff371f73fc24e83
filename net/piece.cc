/*
 * Cuts an oversized message into content-addressed Piece frames and puts them back together per
 * connection. cut hashes the whole message and emits pieces in index order through encode_piece.
 * On the receiving side, Reassembler::add decodes each piece with decode_piece, checks it against
 * the message's bounds and its earlier pieces, makes room by evicting the oldest open message, and
 * joins the message once every index is held. tick advances the beat count that expires idle
 * messages.
 */
#include "net/piece.h"

#include <algorithm>

#include "core/codec.h"
#include "net/frame.h"

namespace tavrin::net {

// Rejects plain pieces, sealed pieces and pointers as inner kinds.
bool cuttable(uint8_t inner) {
  return inner != kind::kPiece && inner != (kind::kSealedBase | kind::kPiece) &&
         inner != kind::kPointer;
}

std::string encode_piece(const Piece& p) {
  std::string out;
  out.reserve(kPieceHeader + p.bytes.size());
  write_raw(out, as_view(p.id));
  write_varint(out, p.index);
  write_varint(out, p.count);
  out.push_back(static_cast<char>(p.inner));
  write_raw(out, p.bytes);
  return out;
}

std::optional<Piece> decode_piece(std::string_view body) {
  Reader r(body);
  auto id = r.read_raw(32);
  if (!id) return std::nullopt;
  auto index = r.read_varint32();
  if (!index) return std::nullopt;
  auto count = r.read_varint32();
  if (!count) return std::nullopt;
  auto inner = r.read_raw(1);
  if (!inner) return std::nullopt;
  Piece p;
  std::copy(id->begin(), id->end(), reinterpret_cast<char*>(p.id.data()));
  p.index = *index;
  p.count = *count;
  p.inner = static_cast<uint8_t>((*inner)[0]);
  // Everything after the header is the slice, as a view into body.
  p.bytes = body.substr(body.size() - r.remaining());
  if (p.count == 0 || p.count > kMaxPieces || p.index >= p.count || p.bytes.empty() ||
      !cuttable(p.inner)) {
    return std::nullopt;
  }
  return p;
}

std::vector<std::string> cut(std::string_view message, size_t slice) {
  // A message needs a kind byte and at least one body byte.
  if (message.size() < 2 || slice == 0 || !cuttable(static_cast<uint8_t>(message[0]))) return {};
  const std::string_view body = message.substr(1);
  // Rounds up: a 10-byte body with slice 4 gives 3 pieces of 4, 4 and 2 bytes, since substr clips
  // the last one.
  const size_t count = (body.size() + slice - 1) / slice;
  if (count > kMaxPieces) return {};
  Piece p;
  // The id hashes the kind byte too, so two messages that differ only in kind get different ids.
  p.id = sha256(message);
  p.count = static_cast<uint32_t>(count);
  p.inner = static_cast<uint8_t>(message[0]);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    p.index = static_cast<uint32_t>(i);
    p.bytes = body.substr(i * slice, slice);
    out.push_back(make_frame(kind::kPiece, encode_piece(p)));
  }
  return out;
}

void Reassembler::drop(Open::iterator it) {
  held_ -= it->second.bytes;
  open_.erase(it);
}

bool Reassembler::make_room(size_t bytes, const Digest& keep) {
  // A message not yet open needs a slot as well as bytes. Victims are chosen by smallest arrival
  // number and never include keep; when only keep is left and the limits are still exceeded, the
  // piece is refused.
  const bool fresh = !open_.contains(keep);
  while (held_ + bytes > limits_.held_bytes ||
         (fresh && open_.size() >= limits_.open_messages)) {
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->first == keep) continue;
      if (oldest == open_.end() || it->second.started < oldest->second.started) oldest = it;
    }
    if (oldest == open_.end()) return false;
    drop(oldest);
  }
  return true;
}

std::optional<std::string> Reassembler::add(std::string_view body) {
  auto p = decode_piece(body);
  if (!p || done_.contains(p->id)) return std::nullopt;
  // The message would be longer than allowed whatever the other slices
  // hold: each is at least one byte.
  const size_t least = 1 + p->bytes.size() + (p->count - 1);
  if (least > limits_.message_bytes) return std::nullopt;
  auto it = open_.find(p->id);
  if (it != open_.end()) {
    Partial& m = it->second;
    if (m.count != p->count || m.inner != p->inner) {
      drop(it);
      return std::nullopt;
    }
    // A repeated piece with the same bytes is ignored; different bytes at the same index end the
    // reassembly.
    if (auto held = m.slices.find(p->index); held != m.slices.end()) {
      if (held->second != p->bytes) drop(it);
      return std::nullopt;
    }
    // The kind byte, the bytes held, this piece, and one byte for each slice still missing besides
    // this one.
    if (1 + m.bytes + p->bytes.size() + (p->count - m.slices.size() - 1) >
        limits_.message_bytes) {
      drop(it);
      return std::nullopt;
    }
  }
  if (!make_room(p->bytes.size(), p->id)) return std::nullopt;
  if (it == open_.end()) {
    it = open_.emplace(p->id, Partial{}).first;
    it->second.count = p->count;
    it->second.inner = p->inner;
    it->second.started = ++arrivals_;
  }
  Partial& m = it->second;
  m.slices.emplace(p->index, std::string(p->bytes));
  m.bytes += p->bytes.size();
  // touched records the current beat count, which tick compares against expiry_beats.
  m.touched = beats_;
  held_ += p->bytes.size();
  if (m.slices.size() < m.count) return std::nullopt;
  std::string whole;
  whole.reserve(1 + m.bytes);
  whole.push_back(static_cast<char>(m.inner));
  // The map iterates slices in index order.
  for (const auto& [index, slice] : m.slices) whole += slice;
  const Digest id = it->first;
  // The message is dropped before the hash check, so a mismatch leaves nothing open and nothing
  // remembered, and a correct resend can still complete.
  drop(it);
  if (sha256(whole) != id) return std::nullopt;
  done_.remember(id);
  return whole;
}

void Reassembler::tick() {
  ++beats_;
  for (auto it = open_.begin(); it != open_.end();) {
    // next is taken first because drop invalidates it.
    auto next = std::next(it);
    // A message touched at beat 3 with expiry_beats 16 goes when beats_ reaches 19.
    if (beats_ - it->second.touched >= limits_.expiry_beats) drop(it);
    it = next;
  }
}

}  // namespace tavrin::net
