/*
 * Keeps a replica's beliefs as a set of elements, each held up by tags (author, counter) that come
 * from per-author signed ops and signed checkpoints. Own writes (put, remove) sign an op with the
 * next counter, apply it at once and may sign a checkpoint that lets older ops be pruned into a
 * compact kept list. Remote material arrives as a Delta, and apply() handles it in stages: it
 * checks checkpoint signatures, verifies every new op signature (on two threads for large
 * batches), applies every verified retirement, then per author installs a newer checkpoint and
 * drains held ops in counter order. Summaries carry each author's context so a peer can ask for
 * just what it lacks through delta_for, and split cuts a delta into pieces under a byte budget.
 * Version-1 state is imported as verified tombstones and, optionally, unsigned legacy tags that
 * the author's own signed material later decides.
 */
#include "core/beliefs.h"

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/identity.h"
#include "core/orset.h"

namespace tavrin {

namespace {

// Distinct prefixes keep the three kinds of signed message apart, so bytes signed as one kind
// never read as another.
constexpr std::string_view kOpTag = "tavrin-op-v2|";
constexpr std::string_view kCheckpointTag = "tavrin-checkpoint-v2|";
constexpr std::string_view kPartitionTag = "tavrin-partition-v2|";
// Magic prefixes for the three encodings; each decoder rejects input that lacks its own prefix.
constexpr std::string_view kDeltaMagic{"TD\x02", 3};
constexpr std::string_view kSummaryMagic{"TS\x02", 3};
constexpr std::string_view kCompactMagic{"TC\x02", 3};
// Joins with at least this many op signatures verify them on two threads.
constexpr size_t kParallelVerify = 256;

// Fixed eight-byte big-endian form, so the counter takes the same width in every signed message.
void put_be64(std::string& out, uint64_t v) {
  uint8_t b[8];
  store_be64(b, v);
  out.append(reinterpret_cast<const char*>(b), 8);
}

// Signing form of a tag: a two-byte length, the replica name cut at 0xffff bytes, then the counter
// in eight bytes; a 5-byte name gives 00 05, the name, then the counter.
void put_tag(std::string& out, const Tag& t) {
  const std::string& r = t.replica.str();
  const size_t len = std::min<size_t>(r.size(), 0xffff);
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len & 0xff));
  out.append(r, 0, len);
  put_be64(out, t.counter);
}

// Elements are stored as key, a zero byte, then the value, so this prefix matches only the
// elements of this exact key: "a\0" does not match an element of key "ab".
std::string key_prefix(std::string_view key) {
  std::string p(key);
  p.push_back('\0');
  return p;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// True only when both names yield a key and the keys are equal; two names that yield no key never
// count as the same.
bool same_key(std::string_view a, std::string_view b) {
  const auto ka = public_key_of(a);
  return ka && ka == public_key_of(b);
}

}  // namespace

// The op signature covers the author, counter, add flag, the element's hash (32 zero bytes for a
// removal) and each retired tag, but not the text itself, so an op stays verifiable when it
// travels with its hash alone.
std::string op_message(std::string_view author, const Op& op) {
  std::string m;
  m.reserve(kOpTag.size() + author.size() + 48 + op.retires.size() * 92);
  m.append(kOpTag);
  m.append(author);
  m.push_back('|');
  put_be64(m, op.counter);
  m.push_back('|');
  m.push_back(op.adds ? 1 : 0);
  if (op.adds) {
    m.append(as_view(op.element_hash));
  } else {
    m.append(32, '\0');
  }
  m.push_back('|');
  uint8_t n[4];
  store_be32(n, static_cast<uint32_t>(op.retires.size()));
  m.append(reinterpret_cast<const char*>(n), 4);
  for (const Tag& t : op.retires) put_tag(m, t);
  return m;
}

// Digest of a checkpoint's contents; each list is preceded by its count, so the hashed bytes split
// back into fields in only one way.
Digest partition_digest(const Checkpoint& cp) {
  std::string m(kPartitionTag);
  put_be64(m, cp.live.size());
  for (const auto& [counter, h] : cp.live) {
    put_be64(m, counter);
    m.append(as_view(h));
  }
  put_be64(m, cp.kills.size());
  for (const Tag& t : cp.kills) put_tag(m, t);
  return sha256(m);
}

// The checkpoint signature covers the author, the checkpoint's counter n and the digest of its
// live and kill lists.
std::string checkpoint_message(std::string_view author, uint64_t n, const Digest& d) {
  std::string m(kCheckpointTag);
  m.append(author);
  m.push_back('|');
  put_be64(m, n);
  m.push_back('|');
  m.append(as_view(d));
  return m;
}

// ---------------------------------------------------------------- encodings

namespace {

// Wire form of a tag, with the codec's length-prefixed bytes and a varint counter, unlike
// put_tag's fixed signing form.
void write_tag(std::string& buf, const Tag& t) {
  write_bytes(buf, t.replica);
  write_varint(buf, t.counter);
}

}  // namespace

// Per author: the name, a flag byte, the checkpoint when flagged (n, live pairs, kills, signature,
// then the texts the receiver may need), then the ops.
std::string encode_delta(const Delta& d) {
  std::string buf(kDeltaMagic);
  write_varint(buf, d.authors.size());
  for (const AuthorDelta& ad : d.authors) {
    write_bytes(buf, ad.author);
    buf.push_back(ad.checkpoint ? 1 : 0);
    if (ad.checkpoint) {
      const Checkpoint& cp = *ad.checkpoint;
      write_varint(buf, cp.n);
      write_varint(buf, cp.live.size());
      for (const auto& [counter, h] : cp.live) {
        write_varint(buf, counter);
        write_raw(buf, as_view(h));
      }
      write_varint(buf, cp.kills.size());
      for (const Tag& t : cp.kills) write_tag(buf, t);
      write_bytes(buf, cp.signature);
      write_varint(buf, ad.texts.size());
      for (const auto& [counter, text] : ad.texts) {
        write_varint(buf, counter);
        write_bytes(buf, text);
      }
    }
    write_varint(buf, ad.ops.size());
    for (const Op& op : ad.ops) {
      write_varint(buf, op.counter);
      // Form 0 is a removal, 1 an add carrying its text, 2 an add carrying only the hash.
      const uint8_t form = !op.adds ? 0 : op.element ? 1 : 2;
      buf.push_back(static_cast<char>(form));
      if (form == 1) write_bytes(buf, *op.element);
      if (form == 2) write_raw(buf, as_view(op.element_hash));
      write_varint(buf, op.retires.size());
      for (const Tag& t : op.retires) write_tag(buf, t);
      write_bytes(buf, op.signature);
    }
  }
  return buf;
}

bool is_delta(std::string_view bytes) { return starts_with(bytes, kDeltaMagic); }

// Propagates a reader error out of a decode; nothing partial escapes.
#define TAVRIN_READ(var, expr) \
  auto var = (expr);           \
  if (!var) return std::unexpected(var.error())

namespace {

CodecResult<Tag> read_tag(Reader& in) {
  TAVRIN_READ(replica, in.read_string());
  TAVRIN_READ(counter, in.read_varint());
  return Tag{Interned(*replica), *counter};
}

CodecResult<Digest> read_digest(Reader& in) {
  TAVRIN_READ(raw, in.read_raw(32));
  Digest d;
  std::copy(raw->begin(), raw->end(), d.begin());
  return d;
}

CodecResult<uint8_t> read_byte(Reader& in) {
  TAVRIN_READ(raw, in.read_raw(1));
  return static_cast<uint8_t>((*raw)[0]);
}

}  // namespace

// Decodes the whole input or fails: a missing magic, a flag byte above 1, a form byte above 2 or
// any trailing byte ends the decode with an error and no partial delta.
CodecResult<Delta> decode_delta(std::string_view bytes) {
  if (!is_delta(bytes)) return std::unexpected(CodecError::UnexpectedEnd);
  Reader in(bytes.substr(kDeltaMagic.size()));
  Delta d;
  TAVRIN_READ(n_authors, in.read_varint());
  d.authors.reserve(in.reserve_hint(*n_authors, 3));
  for (uint64_t i = 0; i < *n_authors; ++i) {
    AuthorDelta ad;
    TAVRIN_READ(author, in.read_string());
    ad.author = std::string(*author);
    TAVRIN_READ(has_cp, read_byte(in));
    if (*has_cp > 1) return std::unexpected(CodecError::BadVarint);
    if (*has_cp == 1) {
      Checkpoint cp;
      TAVRIN_READ(n, in.read_varint());
      cp.n = *n;
      TAVRIN_READ(n_live, in.read_varint());
      cp.live.reserve(in.reserve_hint(*n_live, 33));
      for (uint64_t k = 0; k < *n_live; ++k) {
        TAVRIN_READ(counter, in.read_varint());
        TAVRIN_READ(h, read_digest(in));
        cp.live.emplace_back(*counter, *h);
      }
      TAVRIN_READ(n_kills, in.read_varint());
      cp.kills.reserve(in.reserve_hint(*n_kills, 2));
      for (uint64_t k = 0; k < *n_kills; ++k) {
        TAVRIN_READ(t, read_tag(in));
        cp.kills.push_back(std::move(*t));
      }
      TAVRIN_READ(sig, in.read_bytes());
      cp.signature = std::string(*sig);
      TAVRIN_READ(n_texts, in.read_varint());
      for (uint64_t k = 0; k < *n_texts; ++k) {
        TAVRIN_READ(counter, in.read_varint());
        TAVRIN_READ(text, in.read_string());
        // A counter repeated in the texts keeps the last text read.
        ad.texts.insert_or_assign(*counter, std::string(*text));
      }
      ad.checkpoint = std::move(cp);
    }
    TAVRIN_READ(n_ops, in.read_varint());
    ad.ops.reserve(in.reserve_hint(*n_ops, 4));
    for (uint64_t k = 0; k < *n_ops; ++k) {
      Op op;
      TAVRIN_READ(counter, in.read_varint());
      op.counter = *counter;
      TAVRIN_READ(form, read_byte(in));
      if (*form > 2) return std::unexpected(CodecError::BadVarint);
      op.adds = *form != 0;
      if (*form == 1) {
        TAVRIN_READ(text, in.read_string());
        op.element = std::string(*text);
        // With the text present the hash is computed from it instead of read, so text and hash
        // always agree in a decoded op.
        op.element_hash = sha256(*op.element);
      } else if (*form == 2) {
        TAVRIN_READ(h, read_digest(in));
        op.element_hash = *h;
      }
      TAVRIN_READ(n_retires, in.read_varint());
      op.retires.reserve(in.reserve_hint(*n_retires, 2));
      for (uint64_t r = 0; r < *n_retires; ++r) {
        TAVRIN_READ(t, read_tag(in));
        op.retires.push_back(std::move(*t));
      }
      TAVRIN_READ(sig, in.read_bytes());
      op.signature = std::string(*sig);
      ad.ops.push_back(std::move(op));
    }
    d.authors.push_back(std::move(ad));
  }
  if (!in.at_end()) return std::unexpected(CodecError::BadVarint);
  return d;
}

// Context count, each author with its context, then the 32-byte root.
std::string encode_summary(const Summary& s) {
  std::string buf(kSummaryMagic);
  write_varint(buf, s.contexts.size());
  for (const auto& [author, c] : s.contexts) {
    write_bytes(buf, author);
    write_varint(buf, c);
  }
  write_raw(buf, as_view(s.root));
  return buf;
}

CodecResult<Summary> decode_summary(std::string_view bytes) {
  if (!starts_with(bytes, kSummaryMagic)) return std::unexpected(CodecError::UnexpectedEnd);
  Reader in(bytes.substr(kSummaryMagic.size()));
  Summary s;
  TAVRIN_READ(n, in.read_varint());
  for (uint64_t i = 0; i < *n; ++i) {
    TAVRIN_READ(author, in.read_string());
    TAVRIN_READ(c, in.read_varint());
    // A repeated author keeps the last context read.
    s.contexts.insert_or_assign(std::string(*author), *c);
  }
  TAVRIN_READ(root, read_digest(in));
  s.root = *root;
  if (!in.at_end()) return std::unexpected(CodecError::BadVarint);
  return s;
}

// The root is left default in the hashed copy, so contexts carries a hash of the contexts alone;
// peers with equal contexts get equal digests whatever their roots.
CompactSummary compact(const Summary& s) {
  Summary contexts_only{s.contexts, Digest{}};
  return CompactSummary{s.root, sha256(encode_summary(contexts_only)), s.contexts.size()};
}

std::string encode_compact(const CompactSummary& c) {
  std::string buf(kCompactMagic);
  write_raw(buf, as_view(c.root));
  write_raw(buf, as_view(c.contexts));
  write_varint(buf, c.authors);
  return buf;
}

// Fields are filled only after the end check, so a rejected input leaves nothing set.
CodecResult<CompactSummary> decode_compact(std::string_view bytes) {
  if (!starts_with(bytes, kCompactMagic)) return std::unexpected(CodecError::UnexpectedEnd);
  Reader in(bytes.substr(kCompactMagic.size()));
  CompactSummary c;
  TAVRIN_READ(root, read_digest(in));
  TAVRIN_READ(contexts, read_digest(in));
  TAVRIN_READ(authors, in.read_varint());
  if (!in.at_end()) return std::unexpected(CodecError::BadVarint);
  c.root = *root;
  c.contexts = *contexts;
  c.authors = *authors;
  return c;
}

#undef TAVRIN_READ

namespace {

// Upper bounds of the encoded sizes split() works with; exact enough to
// keep pieces within the budget, since varints only ever shrink.
size_t op_bytes(const Op& op) {
  // Upper bound of one encoded op: counter varint, form byte, signature with its length prefix,
  // retire count, plus the element and each retired tag; a 20-byte text with one retire of a
  // 30-byte name gives 87 + 30 + 50 = 167.
  size_t n = 10 + 1 + 2 + 64 + 10;
  n += op.element ? op.element->size() + 10 : op.adds ? 32 : 0;
  for (const Tag& t : op.retires) n += t.replica.str().size() + 20;
  return n;
}

// Upper bound of an author part without ops: name, flag, op count, and with a checkpoint its
// fields, 42 bytes per live pair and each kill and text.
size_t head_bytes(const AuthorDelta& ad) {
  size_t n = ad.author.size() + 10 + 1 + 10;
  if (!ad.checkpoint) return n;
  n += 10 + 10 + ad.checkpoint->live.size() * 42 + 10 + 2 + 64 + 10;
  for (const Tag& t : ad.checkpoint->kills) n += t.replica.str().size() + 20;
  for (const auto& [m, text] : ad.texts) n += 10 + 10 + text.size();
  return n;
}

}  // namespace

// Consumes d and packs its author parts into pieces whose estimated size stays within budget; a
// single op or checkpoint larger than the budget still gets a piece of its own, so nothing is
// dropped.
std::vector<Delta> split(Delta d, size_t budget) {
  std::vector<Delta> pieces;
  Delta current;
  // Magic plus the largest author-count varint.
  size_t used = 3 + 10;
  const auto flush = [&] {
    if (current.authors.empty()) return;
    pieces.push_back(std::move(current));
    current = Delta{};
    used = 3 + 10;
  };
  const auto add = [&](AuthorDelta part, size_t bytes) {
    // Flushes only a non-empty piece, so a part larger than the budget lands alone in a fresh
    // piece.
    if (used + bytes > budget) flush();
    current.authors.push_back(std::move(part));
    used += bytes;
  };
  for (AuthorDelta& ad : d.authors) {
    // The ops first, in counter order: those above a checkpoint wait for it,
    // and their retirements are what resolves its entries whose elements
    // are gone (a checkpoint before them could not be applied alone).
    AuthorDelta part;
    part.author = ad.author;
    size_t part_bytes = head_bytes(part);
    for (Op& op : ad.ops) {
      const size_t b = op_bytes(op);
      // A part always takes at least one op, so an op over budget still moves forward instead of
      // looping.
      if (!part.ops.empty() && part_bytes + b > budget) {
        add(std::move(part), part_bytes);
        // A full chunk closes its piece, so the author's next chunk starts a new one.
        flush();
        part = AuthorDelta{};
        part.author = ad.author;
        part_bytes = head_bytes(part);
      }
      part.ops.push_back(std::move(op));
      part_bytes += b;
    }
    if (!part.ops.empty()) add(std::move(part), part_bytes);
    if (ad.checkpoint) {
      AuthorDelta head;
      head.author = ad.author;
      // Moved out of d, which this call owns.
      head.checkpoint = std::move(ad.checkpoint);
      head.texts = std::move(ad.texts);
      const size_t bytes = head_bytes(head);
      add(std::move(head), bytes);
    }
  }
  flush();
  return pieces;
}

// ------------------------------------------------------------------ beliefs

Beliefs::Author* Beliefs::author_slot(std::string_view author) {
  // Creates a slot only while fewer than kMaxAuthors are held and only for a name that yields a
  // public key; otherwise returns nullptr and the caller rejects the author's ops.
  auto it = authors_.find(author);
  if (it != authors_.end()) return &it->second;
  if (authors_.size() >= kMaxAuthors || !public_key_of(author)) return nullptr;
  return &authors_.emplace(std::string(author), Author{}).first->second;
}

uint64_t Beliefs::context(std::string_view author) const {
  auto it = authors_.find(author);
  // An unknown author has context 0, which is below every valid op counter.
  return it == authors_.end() ? 0 : it->second.context;
}

const Checkpoint* Beliefs::checkpoint_of(std::string_view author) const {
  auto it = authors_.find(author);
  return it == authors_.end() || !it->second.checkpoint ? nullptr : &*it->second.checkpoint;
}

size_t Beliefs::ops_held() const {
  size_t n = 0;
  // Kept entries include dead ones not yet erased, so kept_dead is subtracted to count only live
  // ones.
  for (const auto& [name, a] : authors_) n += a.ops.size() + a.kept.size() - a.kept_dead;
  return n;
}

bool Beliefs::op_well_formed(std::string_view author, const Op& op) const {
  // Counter 0 never names an op, since contexts start at 0 and the first op is 1.
  if (op.counter == 0 || op.signature.size() != 64 || op.retires.size() > kMaxRetires) {
    return false;
  }
  // An element over the payload limits is never what a put makes (longer
  // values travel as references), only an inflate bomb.
  if (op.element && (!op.adds || !valid_element(*op.element) ||
                     !element_within_limits(*op.element) ||
                     sha256(*op.element) != op.element_hash)) {
    return false;
  }
  // An author may retire only tags under its own public key.
  for (const Tag& t : op.retires) {
    if (!same_key(t.replica, author)) return false;
  }
  return true;
}

bool Beliefs::verify_op(std::string_view author, const Op& op) const {
  // Form checks run first, so hashing and signature verification are skipped for ops already
  // malformed.
  if (!op_well_formed(author, op)) return false;
  const auto key = public_key_of(author);
  return key && verify(*key, op_message(author, op), op.signature);
}

// Delegates to assignment, which repoints the kept entries at this object's own element keys.
Beliefs::Beliefs(const Beliefs& other) { *this = other; }

Beliefs& Beliefs::operator=(const Beliefs& other) {
  if (this == &other) return *this;
  own_ = other.own_;
  tuning_ = other.tuning_;
  authors_ = other.authors_;
  entries_ = other.entries_;
  kills_ = other.kills_;
  legacy_ = other.legacy_;
  pending_total_ = other.pending_total_;
  unlogged_ = other.unlogged_;
  whole_due_ = other.whole_due_;
  // The copied pointers name the other store's elements; every one is an
  // element here too.
  for (auto& [name, a] : authors_) {
    for (Kept& k : a.kept) {
      if (k.element == nullptr) continue;
      // Kept::element points at a key inside entries_; after the copy it must point into this
      // object's map, and becomes null if the element is absent.
      auto e = entries_.find(*k.element);
      k.element = e != entries_.end() ? &e->first : nullptr;
    }
  }
  return *this;
}

namespace {

// The live entry of counter m among kept ones (ascending); end when none.
template <class Vec>
auto find_kept(Vec& kept, uint64_t m) {
  // Binary search over kept, which ascends by counter; a dead entry (null element) counts as not
  // found.
  auto it = std::lower_bound(kept.begin(), kept.end(), m,
                             [](const auto& k, uint64_t v) { return k.counter < v; });
  return it != kept.end() && it->counter == m && it->element != nullptr ? it : kept.end();
}

}  // namespace

Beliefs::Kept* Beliefs::kept_slot(Author& a, uint64_t m) {
  auto it = find_kept(a.kept, m);
  return it == a.kept.end() ? nullptr : &*it;
}

const std::string* Beliefs::live_text(const Author& a, uint64_t m) {
  // Held ops are looked up before kept entries; an op that lost its text gives nullptr.
  if (auto op = a.ops.find(m); op != a.ops.end()) {
    return op->second.element ? &*op->second.element : nullptr;
  }
  auto it = find_kept(a.kept, m);
  return it == a.kept.end() ? nullptr : it->element;
}

void Beliefs::drop_tag(const Tag& t) {
  // Finds the element a live tag is attached to and takes the tag off it.
  const auto untag = [&](const std::string& element) {
    auto e = entries_.find(element);
    if (e != entries_.end()) {
      e->second.erase(t);
      if (e->second.empty()) entries_.erase(e);
    }
  };
  auto a = authors_.find(t.replica.str());
  if (a != authors_.end()) {
    Author& au = a->second;
    // The op stays under its counter, only without text, so it counts as a retired add.
    if (auto op = au.ops.find(t.counter); op != au.ops.end() && op->second.element) {
      untag(*op->second.element);
      op->second.element.reset();
    } else if (Kept* k = kept_slot(au, t.counter)) {
      const std::string* element = k->element;
      k->element = nullptr;  // before the untag, which may free the element
      untag(*element);
      // Retired adds below the floor are fully described by the checkpoint.
      if (++au.kept_dead > au.kept.size() / 2) {
        std::erase_if(au.kept, [](const Kept& x) { return x.element == nullptr; });
        au.kept_dead = 0;
      }
    }
  }
  // A legacy copy of the tag is dropped as well, whatever the signed side held.
  if (auto l = legacy_.find(t); l != legacy_.end()) {
    auto e = entries_.find(l->second);
    if (e != entries_.end()) {
      e->second.erase(t);
      if (e->second.empty()) entries_.erase(e);
    }
    legacy_.erase(l);
    whole_due_ = true;
  }
}

void Beliefs::note_unlogged(const Interned& author, uint64_t from) {
  // Keeps the earliest point per author; later calls for an author already noted change nothing.
  if (unlogged_.find(author.str()) == unlogged_.end()) unlogged_.emplace(author.str(), from);
}

// Builds a delta of each noted author's material above the noted point.
Delta Beliefs::unlogged() const {
  Delta d;
  for (const auto& [name, from] : unlogged_) {
    if (auto ad = author_delta(name, from)) d.authors.push_back(std::move(*ad));
  }
  return d;
}

void Beliefs::retire_tag(const Tag& t, std::string_view by) {
  drop_tag(t);
  // A retired tag above the author's context names an op not yet seen, so it is remembered (up to
  // kMaxKills) and that op's add will arrive dead.
  if (context(t.replica.str()) < t.counter && kills_.size() < kMaxKills) kills_.insert(t);
  // Own retirements of another replica's tags are collected so the next own checkpoint can list
  // them.
  if (!by.empty() && by == own_ && t.replica.str() != own_) {
    authors_[own_].cross_kills.insert(t);
  }
}

// Once the author's context reaches upto, remembered kills at or below it have done their job: the
// ops they aimed at are applied.
void Beliefs::resolve_below(const Interned& author, uint64_t upto) {
  auto first = kills_.lower_bound(Tag{author, 0});
  auto last = first;
  while (last != kills_.end() && last->replica == author && last->counter <= upto) ++last;
  kills_.erase(first, last);
  // Legacy tags at or below the context that no op confirmed are forged or
  // stale: the author's own material now decides them.
  auto l = legacy_.lower_bound(Tag{author, 0});
  // Collected first because drop_tag erases from legacy_ and would invalidate the iterator.
  std::vector<Tag> stale;
  for (; l != legacy_.end() && l->first.replica == author && l->first.counter <= upto; ++l) {
    stale.push_back(l->first);
  }
  for (const Tag& t : stale) drop_tag(t);
}

void Beliefs::apply_op(const Interned& author, Author& a, Op op) {
  // Retirements go first, so a put that retires the key's old value and adds the new one leaves
  // only the new one.
  for (const Tag& t : op.retires) retire_tag(t, author.str());
  const Tag tag{author, op.counter};
  // A legacy copy of this tag gives way to the signed op either way.
  if (legacy_.contains(tag)) drop_tag(tag);
  if (op.adds) {
    // A tag retired before its op arrived makes the add dead on arrival: the text is dropped and
    // no element is created.
    if (kills_.erase(tag) > 0) {
      op.element.reset();
    } else if (op.element) {
      entries_[*op.element].insert(tag);
    }
  }
  // Noted before the context moves, so the point recorded is the old context.
  note_unlogged(author, a.context);
  a.context = op.counter;
  const uint64_t counter = op.counter;
  a.ops.insert_or_assign(counter, std::move(op));
  // Applying this op can settle kills and legacy tags up to its counter.
  resolve_below(author, counter);
}

void Beliefs::drain(const Interned& author, Author& a) {
  // Pending ascends by counter; only context + 1 applies, so a gap stops the loop. With context 4
  // and pending {3, 5, 7}: 3 is discarded, 5 applied, then 7 waits for 6.
  for (auto it = a.pending.begin(); it != a.pending.end();) {
    if (it->first <= a.context) {
      it = a.pending.erase(it);
      --pending_total_;
      continue;
    }
    if (it->first != a.context + 1) break;
    const Tag tag{author, it->first};
    // An add held with its hash alone waits for its text, unless its tag is already killed and no
    // text will be needed.
    if (it->second.adds && !it->second.element && !kills_.contains(tag)) break;
    Op op = std::move(it->second);
    it = a.pending.erase(it);
    --pending_total_;
    apply_op(author, a, std::move(op));
  }
}

// Returns false and changes nothing when any live entry above the old context has neither a known
// retirement nor a text matching its signed hash; the text is sought in the checkpoint's own
// texts, verified ops of the same delta, held ops, then legacy copies.
bool Beliefs::apply_checkpoint(const Interned& author, Author& a, const AuthorDelta& ad,
                              const std::set<Tag>& kills_in_delta,
                              const std::map<Tag, const std::string*>& texts_in_delta) {
  const Checkpoint& cp = *ad.checkpoint;
  const uint64_t old = a.context;
  // Every entry above the old context must be resolvable: its text (checked
  // against the signed hash) or a known retirement.
  struct Found {
    uint64_t m;
    const std::string* text;
    const Digest* hash;
  };
  std::vector<Found> texts;
  for (const auto& [m, h] : cp.live) {
    // Entries at or below the old context are already decided here.
    if (m <= old) continue;
    const Tag t{author, m};
    if (kills_.contains(t) || kills_in_delta.contains(t)) continue;
    const std::string* text = nullptr;
    if (auto it = ad.texts.find(m); it != ad.texts.end() && sha256(it->second) == h &&
                                    valid_element(it->second) &&
                                    element_within_limits(it->second)) {
      text = &it->second;
    } else if (auto o = texts_in_delta.find(t);
               o != texts_in_delta.end() && sha256(*o->second) == h) {
      text = o->second;
    } else if (auto p = a.pending.find(m);
               p != a.pending.end() && p->second.element && p->second.element_hash == h) {
      text = &*p->second.element;
    } else if (auto l = legacy_.find(t); l != legacy_.end() && sha256(l->second) == h) {
      text = &l->second;
    }
    if (text == nullptr) return false;
    texts.push_back(Found{m, text, &h});
  }
  // cp.live is in strictly ascending counter order (checked with the
  // signature), so membership is a binary search.
  const auto listed_hash = [&](uint64_t m) -> const Digest* {
    auto it = std::lower_bound(cp.live.begin(), cp.live.end(), m,
                               [](const auto& e, uint64_t v) { return e.first < v; });
    return it != cp.live.end() && it->first == m ? &it->second : nullptr;
  };
  // Kills are applied only after every text was found, so a failing checkpoint leaves the state
  // untouched.
  for (const Tag& t : cp.kills) retire_tag(t, author.str());
  // Held tags of the author up to n that the author no longer lists.
  std::vector<Tag> unlisted;
  for (const Kept& k : a.kept) {
    // Kept ascends by counter, so the first entry above n ends the scan.
    if (k.counter > cp.n) break;
    if (k.element != nullptr && listed_hash(k.counter) == nullptr) {
      unlisted.push_back(Tag{author, k.counter});
    }
  }
  for (const auto& [m, op] : a.ops) {
    if (m > cp.n) break;
    if (op.element && listed_hash(m) == nullptr) unlisted.push_back(Tag{author, m});
  }
  for (auto l = legacy_.lower_bound(Tag{author, 0});
       l != legacy_.end() && l->first.replica == author && l->first.counter <= cp.n; ++l) {
    // Legacy tags at or below the old context were already settled by resolve_below.
    if (l->first.counter <= old) continue;
    const Digest* h = listed_hash(l->first.counter);
    if (h == nullptr || sha256(l->second) != *h) unlisted.push_back(l->first);
  }
  for (const Tag& t : unlisted) drop_tag(t);
  for (const Found& f : texts) {
    const Tag t{author, f.m};
    std::string text = *f.text;  // may live in legacy_, which drop_tag edits
    if (legacy_.contains(t)) drop_tag(t);
    entries_[text].insert(t);
    Op pseudo;
    pseudo.counter = f.m;
    pseudo.adds = true;
    pseudo.element_hash = *f.hash;
    pseudo.element = std::move(text);
    // Each found entry becomes an unsigned add op holding the text and signed hash, appended with
    // an end hint.
    a.ops.insert_or_assign(a.ops.end(), f.m, std::move(pseudo));
  }
  // When n is not above the old context, the context stays and only the part prune_point returns
  // is pruned.
  if (cp.n > old) {
    // The ops up to n that were not held in signed form are now described
    // by the checkpoint alone.
    prune(a, cp.n);
    note_unlogged(author, a.context);
    a.context = cp.n;
  } else {
    prune(a, prune_point(a, cp.n));
  }
  a.checkpoint = cp;
  resolve_below(author, a.context);
  return true;
}

// Moves ops at or below upto out of the op log: live adds become kept entries pointing at their
// element key, retired ones are discarded; a call at or below the current floor does nothing.
void Beliefs::prune(Author& a, uint64_t upto) {
  if (upto <= a.op_floor) return;
  // Every op still held is above the old floor, so the live adds moved
  // down come after every kept one. Grown exactly: this runs once per
  // checkpoint, and a doubling vector would hold up to twice the bytes.
  size_t moving = 0;
  for (auto it = a.ops.begin(); it != a.ops.end() && it->first <= upto; ++it) {
    moving += it->second.element ? 1 : 0;
  }
  a.kept.reserve(a.kept.size() + moving);
  for (auto it = a.ops.begin(); it != a.ops.end() && it->first <= upto; it = a.ops.erase(it)) {
    if (!it->second.element) continue;
    // A live add this far down is only ever served through the checkpoint:
    // its signature, retirements and own copy of the text are of no further
    // use.
    auto e = entries_.find(*it->second.element);
    // The kept entry shares the element's key in entries_ instead of holding a copy of the text.
    if (e != entries_.end()) a.kept.push_back(Kept{it->first, &e->first});
  }
  a.op_floor = upto;
}

// One author's part of a delta after the checks of its signatures.
struct Beliefs::Checked {
  const AuthorDelta* ad;
  bool checkpoint_ok = false;
  std::vector<const Op*> ops;  // above the context here; after verify_ops, valid ones
};

// What the verified material of a delta says, before any of it is applied:
// retirements signed by the tags' own key are true whatever else happens to
// their op, and the texts of verified adds can resolve checkpoint entries.
struct Beliefs::Verified {
  std::set<Tag> kills;
  std::map<Tag, const std::string*> texts;
};

namespace {

// Runs check(i) for every i < n and keeps the answers in order, on two
// threads when there are many (a newcomer's first state, or a room of many
// writers: signature checks are nearly all of the cost of a join). The
// answers are the same whichever thread computes them.
std::vector<char> check_all(size_t n, const std::function<bool(size_t)>& check) {
  // One char per check rather than vector<bool>, so the two threads write separate bytes. With n =
  // 300 the helper takes 150..299 while this thread takes 0..149.
  std::vector<char> ok(n, 0);
  const auto range = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) ok[i] = check(i) ? 1 : 0;
  };
  // Small batches, or a single hardware thread, run in the calling thread.
  if (n < kParallelVerify || std::thread::hardware_concurrency() < 2) {
    range(0, n);
    return ok;
  }
  const size_t half = n / 2;
  std::jthread helper;
  try {
    helper = std::jthread(range, half, n);
  } catch (const std::system_error&) {
    range(half, n);  // no thread to be had: one core does it all
  }
  range(0, half);
  if (helper.joinable()) helper.join();  // before ok is moved out
  return ok;
}

}  // namespace

// All verified retirements land before any author is applied, so retirements in one author's ops
// take effect whatever order the authors appear in.
ApplyReport Beliefs::apply(const Delta& d) {
  ApplyReport report;
  Verified verified;
  std::vector<Checked> checked = check_delta(d, verified, report);
  verify_ops(checked, verified, report);
  apply_kills(verified.kills);
  for (const Checked& c : checked) apply_author(c, verified, report);
  report.ops_pending = pending_total_;
  return report;
}

namespace {

// A checkpoint's form and its author's signature over it.
bool checkpoint_valid(std::string_view author, const PublicKey& key, const Checkpoint& cp) {
  // Strictly ascending live counters rule out duplicates and are what apply_checkpoint's binary
  // search relies on.
  if (cp.signature.size() != 64 || cp.kills.size() > kMaxKills) return false;
  const bool ascending =
      std::adjacent_find(cp.live.begin(), cp.live.end(), [](const auto& x, const auto& y) {
        return x.first >= y.first;
      }) == cp.live.end();
  if (!ascending) return false;
  for (const Tag& t : cp.kills) {
    if (!same_key(t.replica, author)) return false;
  }
  return verify(key, checkpoint_message(author, cp.n, partition_digest(cp)), cp.signature);
}

}  // namespace

std::vector<Beliefs::Checked> Beliefs::check_delta(const Delta& d, Verified& verified,
                                                   ApplyReport& report) const {
  std::vector<Checked> checked;
  checked.reserve(d.authors.size());
  for (const AuthorDelta& ad : d.authors) {
    const auto key = public_key_of(ad.author);
    // A name without a key rejects the author's whole part, each op and the checkpoint counted
    // once.
    if (!key) {
      report.rejected += ad.ops.size() + (ad.checkpoint ? 1 : 0);
      continue;
    }
    Checked c{&ad, false, {}};
    if (ad.checkpoint) {
      c.checkpoint_ok = checkpoint_valid(ad.author, *key, *ad.checkpoint);
      if (c.checkpoint_ok) {
        // Kills of a validly signed checkpoint hold regardless of whether the checkpoint itself
        // can later be applied.
        verified.kills.insert(ad.checkpoint->kills.begin(), ad.checkpoint->kills.end());
      } else {
        ++report.rejected;
      }
    }
    const uint64_t held = context(ad.author);
    for (const Op& op : ad.ops) {
      // Ops at or below the context held here are skipped silently, not counted as rejections.
      if (op.counter > held) c.ops.push_back(&op);  // else a replay or duplicate
    }
    checked.push_back(std::move(c));
  }
  return checked;
}


void Beliefs::verify_ops(std::vector<Checked>& checked, Verified& verified,
                         ApplyReport& report) const {
  // One flat list over every author lets check_all split the delta's signatures evenly; next walks
  // valid back in the same order.
  std::vector<std::pair<const std::string*, const Op*>> all;
  for (const Checked& c : checked) {
    for (const Op* op : c.ops) all.emplace_back(&c.ad->author, op);
  }
  const std::vector<char> valid =
      check_all(all.size(), [&](size_t i) { return verify_op(*all[i].first, *all[i].second); });
  size_t next = 0;
  for (Checked& c : checked) {
    std::vector<const Op*> kept;
    kept.reserve(c.ops.size());
    for (const Op* op : c.ops) {
      if (!valid[next++]) {
        ++report.rejected;
        continue;
      }
      verified.kills.insert(op->retires.begin(), op->retires.end());
      if (op->element) {
        verified.texts.emplace(Tag{Interned(c.ad->author), op->counter}, &*op->element);
      }
      kept.push_back(op);
    }
    c.ops = std::move(kept);
  }
}

// Like retire_tag for each tag, without the own cross-kill bookkeeping.
void Beliefs::apply_kills(const std::set<Tag>& kills) {
  for (const Tag& t : kills) {
    if (context(t.replica.str()) < t.counter && kills_.size() < kMaxKills) kills_.insert(t);
    drop_tag(t);
  }
}

void Beliefs::apply_author(const Checked& c, const Verified& verified, ApplyReport& report) {
  Author* a = author_slot(c.ad->author);
  if (a == nullptr) {
    report.rejected += c.ops.size();
    return;
  }
  const Interned author(c.ad->author);
  // Only a checkpoint newer than the one held is applied.
  const uint64_t floor = a->checkpoint ? a->checkpoint->n : 0;
  if (c.checkpoint_ok && c.ad->checkpoint->n > floor &&
      !apply_checkpoint(author, *a, *c.ad, verified.kills, verified.texts)) {
    // fallback flags that this author's part did not fully apply here.
    report.fallback = true;
  }
  for (const Op* op : c.ops) {
    if (!hold_pending(*a, *op)) {
      ++report.rejected;
      report.fallback = true;
    }
  }
  const uint64_t before = a->context;
  drain(author, *a);
  // Measured after the checkpoint, so it counts only ops drained, not the checkpoint's jump.
  report.ops_applied += a->context - before;
  if (!a->pending.empty()) report.fallback = true;
}

bool Beliefs::hold_pending(Author& a, const Op& op) {
  // Returns true for an op already covered or already held; false only when a pending limit is
  // full.
  if (op.counter <= a.context) return true;
  if (auto held = a.pending.find(op.counter); held != a.pending.end()) {
    // A copy without its text (all a peer that withholds it sends) gives way
    // to one with it.
    if (!held->second.element && op.element && held->second.element_hash == op.element_hash) {
      held->second = op;
    }
    return true;
  }
  // Limits per author and over all authors bound what unconnected ops can occupy.
  if (a.pending.size() >= kMaxPendingPerAuthor || pending_total_ >= kMaxPendingOps) return false;
  a.pending.emplace(op.counter, op);
  ++pending_total_;
  return true;
}

// ------------------------------------------------------------- own writes

Op Beliefs::sign_own(std::optional<std::string> element, std::vector<Tag> retires,
                    const SigningKey& key_pair) {
  // The next own counter is the own context plus one; authors_[own_] creates the own slot if
  // missing, without author_slot's limits.
  return sign_op(key_pair, own_, authors_[own_].context + 1, std::move(element), std::move(retires));
}

Op sign_op(const SigningKey& signer, std::string_view author, uint64_t counter,
           std::optional<std::string> element, std::vector<Tag> retires) {
  Op op;
  op.counter = counter;
  op.adds = element.has_value();
  // A removal keeps the default hash; op_message writes zeros in its place either way.
  if (element) op.element_hash = sha256(*element);
  op.element = std::move(element);
  op.retires = std::move(retires);
  op.signature = signer.sign(op_message(author, op));
  return op;
}

namespace {

// Tags on any value of the key whose replica shares the own public key, sorted so the signed
// retire list has a fixed order.
std::vector<Tag> own_values(const ElementMap& entries, std::string_view key,
                            std::string_view own) {
  std::vector<Tag> out;
  const std::string prefix = key_prefix(key);
  const auto own_key = public_key_of(own);
  if (!own_key) return out;
  for (auto it = entries.first_of_key(key);
       it != entries.end() && starts_with(it->first, prefix); ++it) {
    for (const Tag& t : it->second) {
      if (public_key_of(t.replica) == own_key) out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Retires every own value of the key and adds the new one, so put("a", "1") then put("a", "2")
// leaves "2" with the first tag retired; values added by other keys stay.
Op Beliefs::put(std::string_view key, std::string_view value, const SigningKey& key_pair) {
  std::string element = key_prefix(key);
  element.append(value);
  Op op = sign_own(std::move(element), own_values(entries_, key, own_), key_pair);
  Author& a = authors_[own_];
  apply_op(Interned(own_), a, op);
  maybe_checkpoint_own(key_pair);
  return op;
}

std::optional<Op> Beliefs::remove(std::string_view key, const SigningKey& key_pair) {
  std::vector<Tag> retires = own_values(entries_, key, own_);
  // With no own value of the key nothing is signed and nothing changes.
  if (retires.empty()) return std::nullopt;
  Op op = sign_own(std::nullopt, std::move(retires), key_pair);
  Author& a = authors_[own_];
  apply_op(Interned(own_), a, op);
  maybe_checkpoint_own(key_pair);
  return op;
}

void Beliefs::maybe_checkpoint_own(const SigningKey& key_pair) {
  Author& a = authors_[own_];
  const uint64_t last = a.checkpoint ? a.checkpoint->n : 0;
  // A checkpoint is signed only after checkpoint_every own ops since the last one.
  if (a.context - last < tuning_.checkpoint_every) return;
  Checkpoint cp;
  cp.n = a.context;
  // Sized exactly: it is kept until the next checkpoint, 40 bytes a value.
  size_t live = a.kept.size() - a.kept_dead;
  for (const auto& [m, op] : a.ops) live += op.element ? 1 : 0;
  cp.live.reserve(live);
  // A kept add is listed by the previous checkpoint (it was live when that
  // one was made and still is), with its hash; both lists ascend.
  if (a.checkpoint) {
    auto prev = a.checkpoint->live.begin();
    for (const Kept& k : a.kept) {
      if (k.element == nullptr) continue;
      while (prev != a.checkpoint->live.end() && prev->first < k.counter) ++prev;
      cp.live.emplace_back(k.counter, prev != a.checkpoint->live.end() && prev->first == k.counter
                                          ? prev->second
                                          : sha256(*k.element));
    }
  }
  for (const auto& [m, op] : a.ops) {
    if (op.element) cp.live.emplace_back(m, op.element_hash);
  }
  // Own retirements of other replicas' tags travel in the checkpoint, so they outlive the pruned
  // ops that carried them.
  cp.kills.assign(a.cross_kills.begin(), a.cross_kills.end());
  cp.signature = key_pair.sign(checkpoint_message(own_, cp.n, partition_digest(cp)));
  // Pruning waits until the checkpoint that describes the pruned ops is signed.
  prune(a, prune_point(a, cp.n));
  a.checkpoint = std::move(cp);
}

// ----------------------------------------------------------- reconciliation

Summary Beliefs::summary() const {
  Summary s;
  for (const auto& [name, a] : authors_) {
    // Authors at context 0 are left out; delta_for reads a missing author as 0.
    if (a.context > 0) s.contexts.emplace(name, a.context);
  }
  s.root = root();
  return s;
}

std::optional<AuthorDelta> Beliefs::author_delta(std::string_view author, uint64_t theirs) const {
  auto found = authors_.find(author);
  // Nothing when the peer is already at or past this author's context.
  if (found == authors_.end() || found->second.context <= theirs) return std::nullopt;
  const Author& a = found->second;
  AuthorDelta ad;
  ad.author = found->first;
  uint64_t from = theirs;
  // Behind the signed ops held here, or new to this author: one signed
  // checkpoint stands for everything up to it.
  if (a.checkpoint && (theirs < a.op_floor || theirs == 0)) {
    ad.checkpoint = a.checkpoint;
    for (const auto& [m, h] : a.checkpoint->live) {
      if (m <= theirs) continue;
      if (const std::string* text = live_text(a, m)) ad.texts.emplace(m, *text);
    }
    from = a.checkpoint->n;
  }
  for (auto it = a.ops.upper_bound(from); it != a.ops.end(); ++it) ad.ops.push_back(it->second);
  return ad;
}

Delta Beliefs::delta_for(const Summary& peer) const {
  Delta d;
  for (const auto& [name, a] : authors_) {
    auto p = peer.contexts.find(name);
    if (auto ad = author_delta(name, p == peer.contexts.end() ? 0 : p->second)) {
      d.authors.push_back(std::move(*ad));
    }
  }
  return d;
}

// ------------------------------------------------------------------- v1

void Beliefs::import_v1(const OrSet& v1, Policy policy) {
  // Only tombstones whose signature verifies under the tag replica's key retire tags.
  for (const auto& [tag, tomb] : v1.tombstones()) {
    if (tomb.signature.size() != 64) continue;
    const auto key = public_key_of(tag.replica);
    if (!key || !verify(*key, tombstone_message(tag, tomb.element), tomb.signature)) continue;
    retire_tag(tag, {});
    whole_due_ = true;
  }
  if (policy != Policy::UnsignedAllowed) return;
  for (const auto& [element, tags] : v1.entries()) {
    if (!valid_element(element)) continue;
    for (const Tag& t : tags) {
      // Once kMaxLegacy legacy tags are held the import stops entirely.
      if (legacy_.size() >= kMaxLegacy) return;
      if (!public_key_of(t.replica)) continue;  // nobody could ever remove it
      // Tags already covered by signed ops, retired or imported are skipped.
      if (t.counter <= context(t.replica.str()) || kills_.contains(t) || legacy_.contains(t)) {
        continue;
      }
      legacy_.emplace(t, element);
      entries_[element].insert(t);
      whole_due_ = true;
    }
  }
}

size_t Beliefs::adopt_legacy(const SigningKey& key_pair) {
  // Each own legacy tag is re-signed as an op adding the same element and retiring the legacy tag,
  // so apply_op drops the legacy copy and the signed op takes its place.
  const auto own_key = public_key_of(own_);
  if (!own_key) return 0;
  // Collected first, since apply_op edits legacy_ while it is walked.
  std::vector<std::pair<Tag, std::string>> own;
  for (const auto& [tag, element] : legacy_) {
    if (public_key_of(tag.replica) == own_key) own.emplace_back(tag, element);
  }
  for (auto& [tag, element] : own) {
    Op op = sign_own(std::move(element), {tag}, key_pair);
    apply_op(Interned(own_), authors_[own_], std::move(op));
    maybe_checkpoint_own(key_pair);
  }
  return own.size();
}

std::string Beliefs::encode_v1(bool legacy_only) const {
  std::string buf;
  // Writes only legacy tags grouped by element, followed by two zero counts.
  if (legacy_only) {
    std::map<std::string_view, std::vector<const Tag*>> by_element;
    for (const auto& [tag, element] : legacy_) by_element[element].push_back(&tag);
    write_varint(buf, by_element.size());
    for (const auto& [element, tags] : by_element) {
      write_bytes(buf, element);
      write_varint(buf, tags.size());
      for (const Tag* t : tags) write_tag(buf, *t);
    }
    write_varint(buf, 0);
    write_varint(buf, 0);
    return buf;
  }
  // Writes every element with its tags, the authors' contexts, then a closing zero count.
  write_varint(buf, entries_.size());
  for (const auto& [element, tags] : entries_) {
    write_bytes(buf, element);
    write_varint(buf, tags.size());
    for (const Tag& t : tags) write_tag(buf, t);
  }
  const Summary s = summary();
  write_varint(buf, s.contexts.size());
  for (const auto& [author, c] : s.contexts) {
    write_bytes(buf, author);
    write_varint(buf, c);
  }
  write_varint(buf, 0);
  return buf;
}

// ------------------------------------------------------------------ reads

std::vector<std::string> Beliefs::live_elements() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [element, tags] : entries_) out.push_back(element);
  return out;
}

std::vector<std::string> Beliefs::values_for_key(std::string_view key) const {
  const std::string prefix = key_prefix(key);
  std::vector<std::string> out;
  // Scans the key's run of elements and returns each value with the key prefix stripped.
  for (auto it = entries_.first_of_key(key);
       it != entries_.end() && starts_with(it->first, prefix); ++it) {
    out.emplace_back(std::string_view(it->first).substr(prefix.size()));
  }
  return out;
}

}  // namespace tavrin
