#include "core/orset.h"

#include <algorithm>
#include <utility>

#include "core/hash.h"
#include "core/identity.h"
#include "proto/wire.h"
#include "core/merkle.h"

namespace tavrin {

namespace {

constexpr std::string_view kTombstoneTag = "tavrin-tombstone-v1|";
// A tombstone of counter c is kept until its replica's clock reaches c + 64:
// by then every peer that still held the add has long seen the removal.
constexpr uint64_t kTombstoneHorizon = 64;
// Tag runs longer than this are measured before they are read.
constexpr uint64_t kShortTagRun = 16;

bool has_control_char(std::string_view key) {
  const auto* p = reinterpret_cast<const uint8_t*>(key.data());
  for (size_t i = 0; i < key.size(); ++i) {
    const uint8_t b = p[i];
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080..U+009F are the only code points encoded as C2 80..C2 9F; in
    // UTF-8 a C2 byte is always a lead byte, so this cannot misfire.
    if (b == 0xc2 && i + 1 < key.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9f) return true;
  }
  return false;
}

uint64_t lookup(const OrSet::Clock& clock, std::string_view replica) {
  auto it = clock.find(replica);
  return it == clock.end() ? 0 : it->second;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string key_prefix(std::string_view key) {
  std::string prefix;
  prefix.reserve(key.size() + 1);
  prefix.append(key);
  prefix.push_back('\0');
  return prefix;
}

}  // namespace

const char* element_error_name(ElementError e) {
  switch (e) {
    case ElementError::EmptyKey:
      return "EmptyKey";
    case ElementError::SeparatorInKey:
      return "SeparatorInKey";
    case ElementError::ControlCharInKey:
      return "ControlCharInKey";
    case ElementError::SeparatorInValue:
      return "SeparatorInValue";
    case ElementError::KeyTooLong:
      return "KeyTooLong";
  }
  return "?";
}

std::optional<ElementError> validate_pair(std::string_view key, std::string_view value) {
  if (key.empty()) return ElementError::EmptyKey;
  if (key.find('\0') != std::string_view::npos) return ElementError::SeparatorInKey;
  if (has_control_char(key)) return ElementError::ControlCharInKey;
  if (value.find('\0') != std::string_view::npos) return ElementError::SeparatorInValue;
  // Values that long are offloaded and travel as a reference; a key cannot
  // be, and peers drop any element over the frame payload (a key that long
  // could never reach a plain room), so it is refused here rather than kept
  // by its writer alone.
  if (key.size() > proto::kMaxPayloadBytes) return ElementError::KeyTooLong;
  return std::nullopt;
}

bool valid_element(std::string_view element) {
  const size_t sep = element.find('\0');
  if (sep == std::string_view::npos) return false;
  return !validate_pair(element.substr(0, sep), element.substr(sep + 1)).has_value();
}

bool element_within_limits(std::string_view element) {
  const size_t sep = element.find('\0');
  if (sep == std::string_view::npos) return false;
  return sep <= proto::kMaxPayloadBytes && element.size() - sep - 1 <= proto::kMaxPayloadBytes;
}

std::string tombstone_message(const Tag& tag, std::string_view element) {
  std::string msg;
  msg.reserve(kTombstoneTag.size() + tag.replica.size() + 10 + element.size());
  msg.append(kTombstoneTag);
  msg.append(tag.replica);
  msg.push_back('|');
  uint8_t counter[8];
  store_be64(counter, tag.counter);
  msg.append(reinterpret_cast<const char*>(counter), 8);
  msg.push_back('|');
  msg.append(element);
  return msg;
}

OrSet::OrSet(std::optional<std::string> own_replica, uint64_t retain_beats)
    : own_replica_(std::move(own_replica)) {
  set_retain_beats(retain_beats);
}

std::vector<std::string> OrSet::live_elements() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [element, tags] : entries_) {
    if (!tags.empty()) out.push_back(element);
  }
  return out;
}

std::vector<std::string> OrSet::values_for_key(std::string_view key) const {
  // The elements of one key share the prefix key + U+0000 and, since U+0000
  // sorts before every other byte, form one contiguous run of the map.
  const std::string prefix = key_prefix(key);
  std::vector<std::string> out;
  for (auto it = entries_.first_of_key(key);
       it != entries_.end() && starts_with(it->first, prefix); ++it) {
    if (!it->second.empty()) out.emplace_back(std::string_view(it->first).substr(prefix.size()));
  }
  return out;
}

void OrSet::retire_own(std::string_view key, const std::string& replica_id,
                       const SigningKey& signing_key) {
  const std::string element = key_prefix(key);
  const std::optional<PublicKey> own = public_key_of(replica_id);

  if (own) {
    // Retire this identity's earlier values of the key, whatever incarnation
    // wrote them. Collected first: retiring may erase map entries.
    std::vector<std::pair<Tag, std::string>> retire;
    for (auto it = entries_.first_of_key(key);
         it != entries_.end() && starts_with(it->first, element); ++it) {
      for (const Tag& tag : it->second) {
        if (public_key_of(tag.replica) == own) retire.emplace_back(tag, it->first);
      }
    }
    // A signature made with the key the tag names always verifies, so the
    // verification inside apply_tombstone is skipped in that case only.
    const bool key_matches = signing_key.public_key() == *own;
    for (auto& [tag, elem] : retire) {
      std::string signature = signing_key.sign(tombstone_message(tag, elem));
      if (!key_matches) {
        apply_tombstone(tag, elem, signature);
        continue;
      }
      auto it = entries_.find(elem);
      if (it != entries_.end()) {
        it->second.erase(tag);
        if (it->second.empty()) entries_.erase(it);
      }
      tombstones_.insert_or_assign(tag, Tombstone{std::move(elem), std::move(signature)});
    }
  }
}

std::vector<std::string> OrSet::keys(std::string_view prefix) const {
  return entries_.keys(prefix);
}

bool OrSet::has_key(std::string_view key) const {
  return entries_.first_of_key(key) != entries_.end();
}

void OrSet::add_local(std::string_view key, std::string_view value, const std::string& replica_id,
                      const SigningKey& signing_key) {
  retire_own(key, replica_id, signing_key);
  std::string element = key_prefix(key);
  element.append(value);
  auto clock_it = clock_.find(replica_id);
  if (clock_it == clock_.end()) clock_it = clock_.emplace(replica_id, 0).first;
  const uint64_t counter = ++clock_it->second;
  last_seen_.insert_or_assign(replica_id, collection_clock_);
  entries_[std::move(element)].insert(Tag{replica_id, counter});

  // Own tombstones past the horizon go now, by the rule merge collects with:
  // otherwise a lone writer (or the only writer of a room) keeps one for
  // every overwrite until some merge comes, and its state, frames and log
  // grow under a fixed set of keys.
  if (counter >= kTombstoneHorizon) {
    const Tag last_kept{replica_id, counter - kTombstoneHorizon + 1};
    auto it = tombstones_.lower_bound(Tag{replica_id, 0});
    while (it != tombstones_.end() && it->first < last_kept) it = tombstones_.erase(it);
  }
}

void OrSet::apply_tombstone(const Tag& tag, std::string_view element,
                            std::string_view signature) {
  const std::optional<PublicKey> key = public_key_of(tag.replica);
  if (!key) return;
  if (!verify(*key, tombstone_message(tag, element), signature)) return;
  auto it = entries_.find(element);
  if (it != entries_.end()) {
    it->second.erase(tag);
    if (it->second.empty()) entries_.erase(it);
  }
  tombstones_.insert_or_assign(tag, Tombstone{std::string(element), std::string(signature)});
}

void OrSet::merge(const OrSet& other) {
  if (&other == this) {
    const OrSet copy = other;
    merge(copy);
    return;
  }
  // Tombstones first: the entries stage consults them.
  merge_tombstones(other.tombstones_);
  merge_entries(other);
  merge_clock(other.clock_);
  refresh_last_seen();
  collect_tombstones();
}

// Only tombstones whose owner signed them; the first one of a tag wins.
void OrSet::merge_tombstones(const Tombstones& theirs) {
  for (const auto& [tag, tomb] : theirs) {
    if (tombstones_.contains(tag)) continue;
    if (tomb.signature.size() != 64) continue;
    const std::optional<PublicKey> key = public_key_of(tag.replica);
    if (!key || !verify(*key, tombstone_message(tag, tomb.element), tomb.signature)) continue;
    tombstones_.emplace(tag, tomb);
  }
}

bool OrSet::removed(const Tag& t, std::string_view element) const {
  auto it = tombstones_.find(t);
  return it != tombstones_.end() && it->second.element == element;
}

namespace {

// The tags of an element both sides hold: a tag on both sides stays unless
// removed; a tag on one side only stays unless removed or covered by the
// other side's clock (then the other side has seen and dropped it).
template <class Removed>
TagSet join_tags(const TagSet& mine, const OrSet::Clock& my_clock, const TagSet& theirs,
                 const OrSet::Clock& their_clock, const Removed& removed) {
  TagSet kept;
  auto a = mine.begin();
  auto b = theirs.begin();
  while (a != mine.end() || b != theirs.end()) {
    if (b == theirs.end() || (a != mine.end() && *a < *b)) {
      if (!removed(*a) && lookup(their_clock, a->replica) < a->counter) kept.push_back(*a);
      ++a;
    } else if (a == mine.end() || *b < *a) {
      if (!removed(*b) && lookup(my_clock, b->replica) < b->counter) kept.push_back(*b);
      ++b;
    } else {
      if (!removed(*a)) kept.push_back(*a);
      ++a;
      ++b;
    }
  }
  return kept;
}

}  // namespace

// Joined in place, one walk over both ordered maps. An element one side
// lacks is the join with an empty tag set.
void OrSet::merge_entries(const OrSet& other) {
  static const TagSet kNone{};
  auto mine = entries_.begin();
  auto theirs = other.entries_.begin();
  while (mine != entries_.end() || theirs != other.entries_.end()) {
    const bool take_mine =
        theirs == other.entries_.end() || (mine != entries_.end() && mine->first < theirs->first);
    const bool take_theirs =
        mine == entries_.end() || (theirs != other.entries_.end() && theirs->first < mine->first);
    const std::string& element = take_theirs ? theirs->first : mine->first;
    const auto is_removed = [&](const Tag& t) { return removed(t, element); };
    if (take_mine) {
      // Filtered in place: no new tag array.
      auto& tags = mine->second;
      for (auto t = tags.begin(); t != tags.end();) {
        t = is_removed(*t) || lookup(other.clock_, t->replica) >= t->counter ? tags.erase(t)
                                                                              : std::next(t);
      }
      mine = tags.empty() ? entries_.erase(mine) : std::next(mine);
      continue;
    }
    if (take_theirs) {
      TagSet kept = join_tags(kNone, clock_, theirs->second, other.clock_, is_removed);
      if (!kept.empty()) entries_.emplace_hint(mine, element, std::move(kept));
      ++theirs;
      continue;
    }
    TagSet kept = join_tags(mine->second, clock_, theirs->second, other.clock_, is_removed);
    ++theirs;
    if (kept.empty()) {
      mine = entries_.erase(mine);
    } else {
      mine->second = std::move(kept);
      ++mine;
    }
  }
}

// The larger counter per replica.
void OrSet::merge_clock(const Clock& theirs) {
  for (const auto& [replica, counter] : theirs) {
    auto [it, inserted] = clock_.try_emplace(replica, counter);
    if (!inserted && it->second < counter) it->second = counter;
  }
}

// Every replica a live tag uses is in use now; a replica first met in a
// clock starts its retention from now.
void OrSet::refresh_last_seen() {
  const Interned* previous = nullptr;
  for (const auto& [element, tags] : entries_) {
    for (const Tag& t : tags) {
      if (previous != nullptr && *previous == t.replica) continue;
      last_seen_.insert_or_assign(t.replica.str(), collection_clock_);
      previous = &t.replica;
    }
  }
  for (const auto& [replica, counter] : clock_) last_seen_.try_emplace(replica, collection_clock_);
}

// A tombstone goes once its replica's clock is kTombstoneHorizon past it.
void OrSet::collect_tombstones() {
  std::erase_if(tombstones_, [&](const auto& entry) {
    const uint64_t clock = lookup(clock_, entry.first.replica);
    return clock >= entry.first.counter && clock - entry.first.counter >= kTombstoneHorizon;
  });
}

std::string l1_root(const OrSet& set) { return l1_root(set.root_digest()); }

void OrSet::prune_incarnations() {
  if (!own_replica_) return;
  std::set<std::string_view> referenced;
  for (const auto& [element, tags] : entries_) {
    for (const Tag& t : tags) referenced.insert(t.replica);
  }
  std::vector<std::string> stale;
  for (const auto& [replica, counter] : clock_) {
    if (replica == *own_replica_ || referenced.contains(replica)) continue;
    auto seen_it = last_seen_.find(replica);
    const uint64_t seen = seen_it == last_seen_.end() ? collection_clock_ : seen_it->second;
    if (collection_clock_ >= seen && collection_clock_ - seen >= retain_beats_) {
      stale.push_back(replica);
    }
  }
  if (stale.empty()) return;
  for (const std::string& r : stale) {
    clock_.erase(r);
    last_seen_.erase(r);
    // Tombstones are ordered by replica first, so each stale replica's
    // tombstones form one run.
    auto first = tombstones_.lower_bound(Tag{r, 0});
    auto last = first;
    while (last != tombstones_.end() && last->first.replica == r) ++last;
    tombstones_.erase(first, last);
  }
}

void OrSet::drop_invalid_elements() {
  entries_.erase_if([](const auto& entry) {
    return !valid_element(entry.first) || !element_within_limits(entry.first);
  });
  // A tombstone carries its element too: the same bound keeps it from being
  // the way round it.
  std::erase_if(tombstones_,
                [](const auto& t) { return !element_within_limits(t.second.element); });
}

std::string OrSet::encode_state() const {
  std::string buf;
  encode_state_to(buf);
  return buf;
}

void OrSet::encode_state_to(std::string& buf) const {
  write_varint(buf, entries_.size());
  for (const auto& [element, tags] : entries_) {
    write_bytes(buf, element);
    write_varint(buf, tags.size());
    for (const Tag& t : tags) {
      write_bytes(buf, t.replica);
      write_varint(buf, t.counter);
    }
  }
  write_varint(buf, clock_.size());
  for (const auto& [replica, counter] : clock_) {
    write_bytes(buf, replica);
    write_varint(buf, counter);
  }
  write_varint(buf, tombstones_.size());
  for (const auto& [tag, tomb] : tombstones_) {
    write_bytes(buf, tag.replica);
    write_varint(buf, tag.counter);
    write_bytes(buf, tomb.element);
    write_bytes(buf, tomb.signature);
  }
}

CodecResult<OrSet> OrSet::decode_state(std::string_view bytes) {
// Propagates a reader error out of the decode; nothing partial escapes.
#define TAVRIN_READ(var, expr)                          \
  auto var = (expr);                                    \
  if (!var) return std::unexpected(var.error())

  Reader in(bytes);
  OrSet set;
  Interned last_replica;
  TAVRIN_READ(n_entries, in.read_varint());
  for (uint64_t i = 0; i < *n_entries; ++i) {
    TAVRIN_READ(element, in.read_string());
    TAVRIN_READ(n_tags, in.read_varint());
    // Read into one flat array, then sorted once. A long run is walked
    // twice: first to see that its tags are really there, so that the array
    // can be made exactly as large as they need (growing it by doubling
    // would hold up to three times that at the moment of a move).
    TagSet tags;
    if (*n_tags > kShortTagRun) {
      Reader probe = in;
      for (uint64_t k = 0; k < *n_tags; ++k) {
        TAVRIN_READ(replica, probe.read_string());
        TAVRIN_READ(counter, probe.read_varint());
      }
      tags.reserve(*n_tags);
    }
    for (uint64_t k = 0; k < *n_tags; ++k) {
      TAVRIN_READ(replica, in.read_string());
      TAVRIN_READ(counter, in.read_varint());
      // Runs of one replica's tags are the rule: intern each text once.
      if (*replica != last_replica.str()) last_replica = Interned(*replica);
      tags.push_back(Tag{last_replica, *counter});
    }
    tags.normalize();
    // A repeated element replaces the earlier one, tags included; one left
    // without tags is not live.
    if (!tags.empty()) {
      set.entries_.insert_or_assign(std::string(*element), std::move(tags));
    } else if (auto it = set.entries_.find(*element); it != set.entries_.end()) {
      set.entries_.erase(it);
    }
  }
  TAVRIN_READ(n_clock, in.read_varint());
  for (uint64_t i = 0; i < *n_clock; ++i) {
    TAVRIN_READ(replica, in.read_string());
    TAVRIN_READ(counter, in.read_varint());
    set.clock_.insert_or_assign(std::string(*replica), *counter);
  }
  TAVRIN_READ(n_tombs, in.read_varint());
  for (uint64_t i = 0; i < *n_tombs; ++i) {
    TAVRIN_READ(replica, in.read_string());
    TAVRIN_READ(counter, in.read_varint());
    TAVRIN_READ(element, in.read_string());
    TAVRIN_READ(signature, in.read_bytes());
    set.tombstones_.insert_or_assign(Tag{Interned(*replica), *counter},
                                     Tombstone{std::string(*element), std::string(*signature)});
  }
#undef TAVRIN_READ
  // Bytes after the tombstones are ignored: encode_state never writes any,
  // and accepting them lets a later format append fields older readers skip.
  return set;
}

}  // namespace tavrin
