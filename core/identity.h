// The node's Ed25519 identity: seed file, key pair, node number, replica id.
#ifndef TAVRIN_CORE_IDENTITY_H_
#define TAVRIN_CORE_IDENTITY_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

using Seed = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;

// Ed25519 key pair (RFC 8032) derived from a 32-byte seed. Immutable, so one
// instance is shared read-only by every thread of a replica.
class SigningKey {
 public:
  static SigningKey from_seed(const Seed& seed);

  const PublicKey& public_key() const { return public_key_; }
  // 64-byte signature, no context, no prehash.
  std::string sign(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<uint8_t, 64> secret_{};  // libsodium's seed || public key form
  PublicKey public_key_{};
};

bool verify(const PublicKey& key, std::string_view message, std::string_view signature);

// The node number the key certifies (proto::node_number).
uint64_t node_num_of(const PublicKey& key);

// The 64 hex digits before the first ':' of a replica id (all of it when
// there is none), either case; nothing when they are not exactly that.
std::optional<PublicKey> public_key_of(std::string_view replica_id);

// Incarnations of this identity in use by live instances on one path.
//
// Two instances on the same path share the identity; if a second one
// continued the incarnation the first is writing under, both would hand out
// the same tags (replica id, counter) for different writes, and merging their
// records would drop one side's. Each instance therefore claims its
// incarnation with an exclusive byte-range lock (open file description lock)
// on the seed file, at an offset derived from the replica id; the lock goes
// with the instance's descriptor or its process, so a crashed instance's
// incarnation can be continued by the next.
class IncarnationClaims {
 public:
  // Nothing when the seed file cannot be opened for locking.
  static std::shared_ptr<IncarnationClaims> open(const std::string& seed_file);
  ~IncarnationClaims();
  IncarnationClaims(const IncarnationClaims&) = delete;
  IncarnationClaims& operator=(const IncarnationClaims&) = delete;
  // True when this instance now holds replica_id (nobody live did).
  bool claim(std::string_view replica_id);
  // Marks this instance as a live holder of the identity (a shared lock on
  // byte 0 of the seed file, beside the replica ids' bytes) and says whether
  // another live instance, in this process or another, already holds it:
  // the two sign as one node.
  bool shared_with_another();
  // Gives up every claim (the descriptor is closed). Idempotent.
  void release();

 private:
  explicit IncarnationClaims(int fd) : fd_(fd) {}
  std::atomic<int> fd_;
};

struct Identity {
  std::shared_ptr<const SigningKey> key;
  PublicKey public_key{};
  std::string public_hex;  // 64 lowercase hex digits
  uint64_t node_num = 0;
  // Why the seed file could not be read or stored ("seed file P: reason"),
  // so that this identity ends with the process; empty when it persists.
  std::string persistence_problem;
  // Set when the seed persists in a file (see IncarnationClaims).
  std::shared_ptr<IncarnationClaims> claims;
};

// path: the log path (the seed file is path + ".identity_seed"); material:
// the seal secret, else a non-empty api key, else nothing; stable: the
// ephemeral stable-identity switch. Never fails: every problem falls back to
// a fresh random seed (and is named in persistence_problem). The seed file is
// only read and created as a regular file, never through a symbolic link;
// a new one is published atomically without replacing another process's.
Identity establish_identity(const std::optional<std::string>& path, std::string_view node_id,
                            const std::optional<std::string>& material, bool stable);

Seed random_seed();

// Counter per replica id: the highest counter a store holds of each.
using ReplicaClock = std::map<std::string, uint64_t, std::less<>>;

// Continues the best earlier incarnation of this key found in contexts
// (replica id -> the highest counter held of it), or draws a new one: public
// hex, ':', 16 hex digits. With claims, only an incarnation that no live
// instance holds is continued (the best such one), and the chosen one is
// claimed.
std::string choose_replica_id(std::string_view public_hex, const PublicKey& public_key,
                              const ReplicaClock& contexts, IncarnationClaims* claims = nullptr);

}  // namespace tavrin

#endif  // TAVRIN_CORE_IDENTITY_H_
