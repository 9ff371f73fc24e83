// The L1 belief store: an observed-remove set of "key\0value" elements whose
// removals are signed by the owner of the removed tag.
//
// State encoding (the log payload and the L1 frame body), codec notation:
//   varint n_entries; per element in order: string element,
//       varint n_tags; per tag in order: string replica, varint counter
//   varint n_clock;   per entry in order: string replica_id, varint counter
//   varint n_tombs;   per tombstone in order: string replica, varint counter,
//       string element, bytes signature
// own_replica, collection_clock, last_seen and retain_beats stay local.
// decode_state ignores bytes after the tombstones (encode_state writes none).
// An element that arrives with no tags is not live and is not kept (a merge
// would drop it anyway), so every element of entries() has a tag.
#ifndef TAVRIN_CORE_ORSET_H_
#define TAVRIN_CORE_ORSET_H_

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.h"
#include "core/elements.h"
#include "core/identity.h"  // ReplicaClock

namespace tavrin {

class SigningKey;

enum class ElementError { EmptyKey, SeparatorInKey, ControlCharInKey, SeparatorInValue, KeyTooLong };

// "EmptyKey", "SeparatorInKey", ...
const char* element_error_name(ElementError e);

// The first failing rule, in the order EmptyKey, SeparatorInKey,
// ControlCharInKey (below U+0020 or U+007F..U+009F), SeparatorInValue,
// KeyTooLong (over kMaxPayloadBytes).
// Both texts are UTF-8.
std::optional<ElementError> validate_pair(std::string_view key, std::string_view value);
// Splits at the first U+0000 and applies validate_pair; no separator: invalid.
bool valid_element(std::string_view element);
// Whether a received element is one a put could have stored inline: its value
// no longer than kMaxPayloadBytes (put offloads anything longer and stores
// the reference), and its key no longer either (a longer key could never
// travel in a plain room's frames). Anything larger only ever comes from a
// writer that wants each byte it sends to cost its receivers a thousand.
bool element_within_limits(std::string_view element);

// "tavrin-tombstone-v1|" replica "|" counter(8 bytes BE) "|" element
std::string tombstone_message(const Tag& tag, std::string_view element);

struct Tombstone {
  std::string element;
  std::string signature;
  bool operator==(const Tombstone&) const = default;
};

class OrSet {
 public:
  using Entries = ElementMap::Map;
  using Clock = ReplicaClock;
  using Tombstones = std::map<Tag, Tombstone>;

  OrSet() = default;
  OrSet(std::optional<std::string> own_replica, uint64_t retain_beats);

  // Live elements in order. Copies.
  std::vector<std::string> live_elements() const;
  // Values of the live elements that start with key + U+0000, in element
  // order. Finds them through the key index: never scans other keys.
  std::vector<std::string> values_for_key(std::string_view key) const;

  // Retires every value this identity wrote under key (whatever incarnation
  // wrote it) with signed tombstones: put's first step, and all of delete.
  void retire_own(std::string_view key, const std::string& replica_id,
                  const SigningKey& signing_key);
  // The keys that have a live value and start with prefix, in byte order.
  std::vector<std::string> keys(std::string_view prefix) const;
  bool has_key(std::string_view key) const;
  size_t key_count() const { return entries_.key_count(); }
  // See ElementMap: the keys whose values changed since the last take.
  void set_journaling(bool on) { entries_.set_journaling(on); }
  bool has_changes() const { return entries_.has_changes(); }
  std::vector<std::string> take_changed_keys() { return entries_.take_changed_keys(); }

  // One local write; the pair has been validated by the caller.
  void add_local(std::string_view key, std::string_view value, const std::string& replica_id,
                 const SigningKey& signing_key);
  void apply_tombstone(const Tag& tag, std::string_view element, std::string_view signature);
  void merge(const OrSet& other);
  void prune_incarnations();
  // Removes every element of entries for which valid_element or
  // element_within_limits is false, and every tombstone whose element is over
  // those limits (run on received states before they are merged).
  void drop_invalid_elements();

  std::string encode_state() const;
  // Appends the encoding to buf (one pass, no intermediate copy).
  void encode_state_to(std::string& buf) const;
  static CodecResult<OrSet> decode_state(std::string_view bytes);

  const std::optional<std::string>& own_replica() const { return own_replica_; }
  void set_own_replica(std::string replica) { own_replica_ = std::move(replica); }
  uint64_t retain_beats() const { return retain_beats_; }
  void set_retain_beats(uint64_t beats) { retain_beats_ = beats == 0 ? 1 : beats; }
  uint64_t collection_clock() const { return collection_clock_; }
  void advance_collection_clock() { ++collection_clock_; }

  const Entries& entries() const { return entries_.map(); }
  const Clock& clock() const { return clock_; }
  const Tombstones& tombstones() const { return tombstones_; }
  const Clock& last_seen() const { return last_seen_; }
  size_t size() const { return entries_.size(); }
  // Merkle root over the live elements (see l1_root), from the set's cache.
  Digest root_digest() const { return entries_.root(); }
  // Inner Merkle nodes hashed for roots so far (for benchmarks).
  uint64_t root_hashes() const { return entries_.root_hashes(); }

 private:
  // The stages of merge, in the order it runs them.
  void merge_tombstones(const Tombstones& theirs);
  void merge_entries(const OrSet& other);
  void merge_clock(const Clock& theirs);
  void refresh_last_seen();
  void collect_tombstones();
  // Whether tag t of element was removed (a tombstone for exactly that pair).
  bool removed(const Tag& t, std::string_view element) const;

  std::optional<std::string> own_replica_;
  ElementMap entries_;
  Clock clock_;
  Tombstones tombstones_;
  uint64_t collection_clock_ = 0;
  Clock last_seen_;
  uint64_t retain_beats_ = 256;
};

// Root over SHA-256 of each live element (merkle_root); the first 8 bytes as
// 16 lowercase hex characters. Served from the set's root cache: cheap when
// nothing changed, and proportional to what a change shifted otherwise.
std::string l1_root(const OrSet& set);

}  // namespace tavrin

#endif  // TAVRIN_CORE_ORSET_H_
