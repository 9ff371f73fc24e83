#include "core/identity.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/file.h"
#include "core/hash.h"
#include "core/posix.h"
#include "proto/wire.h"

namespace tavrin {

namespace {

constexpr std::string_view kSeedFileSuffix = ".identity_seed";
constexpr std::string_view kStableSeedTag = "quillon-seedtag-v7";
constexpr std::string_view kFallbackSeedTag = "quillon-seedtag-spare-01";
constexpr std::string_view kFallbackIncarnationTag = "quillon-epochmark-spare-002";

std::string_view bytes_of(const uint8_t* p, size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Nanoseconds since the UNIX epoch; 0 when the clock is before it.
unsigned __int128 nanos_since_epoch() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

// The Unicode White_Space property (the set Rust's char::is_whitespace and
// str::trim use).
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Decodes the code point starting at s[i] (s is UTF-8); sets len to its size.
char32_t decode_at(std::string_view s, size_t i, size_t* len) {
  const auto b = static_cast<uint8_t>(s[i]);
  size_t n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  if (i + n > s.size()) n = 1;  // malformed: treat the byte on its own
  char32_t c = n == 1 ? b : b & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3f);
  *len = n;
  return c;
}

std::string_view trim_white_space(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, &len))) s.remove_prefix(len);
  while (!s.empty()) {
    // Step back over continuation bytes to the last code point's lead byte.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    if (!is_white_space(decode_at(s, start, &len)) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

enum class SeedRead { kOk, kMissing, kBadLength, kUnusable };

// Reads the seed file without following a link or blocking on a special
// file. A seed that others can read is tightened to the owner alone.
SeedRead read_seed_file(const std::string& file, Seed& seed, std::string& why) {
  const auto fd = open_regular(file, O_RDONLY);
  if (!fd) {
    if (errno == ENOENT) return SeedRead::kMissing;
    why = fd.error();
    return SeedRead::kUnusable;
  }
  struct stat st;
  if (::fstat(*fd, &st) == 0 && (st.st_mode & 077) != 0 && ::fchmod(*fd, 0600) != 0) {
    // Not ours to change (another owner): still usable as it is.
  }
  // One byte more than a seed, to tell a longer file from an exact one.
  uint8_t buf[33];
  size_t got = 0;
  bool failed = false;
  while (got < sizeof buf) {
    const ssize_t r = ::read(*fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed = true;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(*fd);
  if (failed) {
    sodium_memzero(buf, sizeof buf);
    why = std::strerror(errno);
    return SeedRead::kUnusable;
  }
  if (got != 32) {
    sodium_memzero(buf, sizeof buf);
    return SeedRead::kBadLength;
  }
  std::memcpy(seed.data(), buf, 32);
  sodium_memzero(buf, sizeof buf);
  return SeedRead::kOk;
}

// Writes the seed to a fresh private file beside `file` and returns its
// name; nothing when that fails (why says so).
std::optional<std::string> write_temp_seed(const std::string& file, const Seed& seed,
                                           std::string& why) {
  std::optional<TempFile> temp = make_temp_file(file + ".new-");  // exclusive create, 0600
  if (!temp) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  const bool ok = write_all(temp->fd, bytes_of(seed.data(), seed.size())) && ::fsync(temp->fd) == 0;
  if (!ok) why = std::strerror(errno);
  ::close(temp->fd);
  if (!ok) {
    ::unlink(temp->path.c_str());
    return std::nullopt;
  }
  return std::move(temp->path);
}

// Publishes a complete seed file at `file` without replacing anything there:
// when several processes start together, the first one wins and the others
// read its seed. Returns the seed in force, or nothing (why says so).
std::optional<Seed> create_seed_file(const std::string& file, const Seed& fresh,
                                     std::string& why) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);  // mkdir 0777 before umask
  }
  const std::optional<std::string> temp = write_temp_seed(file, fresh, why);
  if (!temp) return std::nullopt;
  int rc = ::link(temp->c_str(), file.c_str());
  if (rc != 0 && errno != EEXIST) {
    // File systems without hard links: a rename that refuses to replace.
    rc = ::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
  }
  const int err = errno;
  ::unlink(temp->c_str());
  if (rc == 0) return fresh;
  if (err != EEXIST) {
    why = std::strerror(err);
    return std::nullopt;
  }
  // Someone else created it first (or something else sits there).
  Seed theirs;
  switch (read_seed_file(file, theirs, why)) {
    case SeedRead::kOk:
      return theirs;
    case SeedRead::kMissing:
      why = "it vanished while being created";
      return std::nullopt;
    case SeedRead::kBadLength:
      why = "another seed file of the wrong length appeared there";
      return std::nullopt;
    case SeedRead::kUnusable:
      return std::nullopt;
  }
  return std::nullopt;
}

// Replaces a seed file of the wrong length by a new one, atomically (the
// rename replaces the directory entry, never what a link points to).
bool replace_seed_file(const std::string& file, const Seed& fresh, std::string& why) {
  if (!replace_file(file, bytes_of(fresh.data(), fresh.size()), 0600)) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// The seed for a replica with a log path: the stored one, else a new random
// one that is stored. problem is set when the identity will not persist.
Seed seed_for_path(const std::string& path, std::string& problem) {
  std::string file = path;
  file.append(kSeedFileSuffix);
  Seed seed{};
  std::string why;
  switch (read_seed_file(file, seed, why)) {
    case SeedRead::kOk:
      return seed;
    case SeedRead::kMissing:
      if (std::optional<Seed> stored = create_seed_file(file, random_seed(), why)) return *stored;
      break;
    case SeedRead::kBadLength: {
      // A seed file of the wrong length is replaced (a new identity).
      seed = random_seed();
      if (replace_seed_file(file, seed, why)) return seed;
      break;
    }
    case SeedRead::kUnusable:
      break;
  }
  problem = "seed file " + file + ": " + why;
  return random_seed();
}

}  // namespace

SigningKey SigningKey::from_seed(const Seed& seed) {
  ensure_sodium();
  SigningKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

std::string SigningKey::sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return sig;
}

bool verify(const PublicKey& key, std::string_view message, std::string_view signature) {
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

uint64_t node_num_of(const PublicKey& key) {
  return proto::node_number(bytes_of(key.data(), key.size()));
}

std::optional<PublicKey> public_key_of(std::string_view replica_id) {
  const std::string_view hex = replica_id.substr(0, replica_id.find(':'));
  if (hex.size() != 64) return std::nullopt;
  const std::optional<std::string> bytes = from_hex(hex);
  if (!bytes) return std::nullopt;
  PublicKey key;
  std::memcpy(key.data(), bytes->data(), key.size());
  return key;
}

Seed random_seed() {
  Seed seed;
  if (random_bytes(seed.data(), seed.size())) return seed;
  unsigned __int128 t = nanos_since_epoch();
  uint8_t le[16];
  for (uint8_t& b : le) {
    b = static_cast<uint8_t>(t);
    t >>= 8;
  }
  return sha256({kFallbackSeedTag, bytes_of(le, sizeof le)});
}

Identity establish_identity(const std::optional<std::string>& path, std::string_view node_id,
                            const std::optional<std::string>& material, bool stable) {
  Seed seed{};
  std::string problem;
  if (path) {
    seed = seed_for_path(*path, problem);
  } else {
    const std::string_view trimmed =
        material ? trim_white_space(*material) : std::string_view();
    if (stable && !trimmed.empty()) {
      seed = sha256({kStableSeedTag, trimmed, node_id});
    } else {
      seed = random_seed();
    }
  }

  Identity id;
  auto key = std::make_shared<const SigningKey>(SigningKey::from_seed(seed));
  sodium_memzero(seed.data(), seed.size());
  id.public_key = key->public_key();
  id.public_hex = to_hex(bytes_of(id.public_key.data(), id.public_key.size()));
  id.node_num = node_num_of(id.public_key);
  id.key = std::move(key);
  id.persistence_problem = std::move(problem);
  if (path && id.persistence_problem.empty()) {
    std::string file = *path;
    file.append(kSeedFileSuffix);
    id.claims = IncarnationClaims::open(file);
  }
  return id;
}

std::shared_ptr<IncarnationClaims> IncarnationClaims::open(const std::string& seed_file) {
  // Write access is what an exclusive lock needs; nothing is written.
  const auto fd = open_regular(seed_file, O_RDWR);
  if (!fd) return nullptr;
  return std::shared_ptr<IncarnationClaims>(new IncarnationClaims(*fd));
}

IncarnationClaims::~IncarnationClaims() { release(); }

void IncarnationClaims::release() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

bool IncarnationClaims::shared_with_another() {
  const int fd = fd_.load();
  if (fd < 0) return false;
  // Byte 0 is no replica id's: their offsets are hashes, and one of 0 has a
  // chance of 2^-62.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  const bool other = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  struct flock mine {};
  mine.l_type = F_RDLCK;
  mine.l_whence = SEEK_SET;
  mine.l_start = 0;
  mine.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &mine);  // best effort: only the warning depends on it
  return other;
}

bool IncarnationClaims::claim(std::string_view replica_id) {
  // One byte per replica id, far beyond the 32 bytes of the seed; 62 bits of
  // its hash keep the offset a valid positive off_t.
  const uint64_t h = load_be64(sha256(replica_id).data()) >> 2;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(h);
  lock.l_len = 1;
  const int fd = fd_.load();
  return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

std::string choose_replica_id(std::string_view public_hex, const PublicKey& public_key,
                              const ReplicaClock& contexts, IncarnationClaims* claims) {
  // Continue the incarnation that got furthest; on a tie the later id in byte
  // order. One that a live instance holds is passed over for the next best.
  std::vector<std::pair<uint64_t, const std::string*>> candidates;
  for (const auto& [replica, counter] : contexts) {
    const size_t colon = replica.find(':');
    if (colon == std::string::npos || std::string_view(replica).substr(0, colon) != public_hex) {
      continue;
    }
    candidates.emplace_back(counter, &replica);
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : *a.second > *b.second;
  });
  for (const auto& [counter, replica] : candidates) {
    if (claims == nullptr || claims->claim(*replica)) return *replica;
  }

  uint8_t incarnation[8];
  if (!random_bytes(incarnation, sizeof incarnation)) {
    // No random source: mix the time, an address of this process and the key.
    const auto t = static_cast<uint64_t>(nanos_since_epoch());
    const int local = 0;
    uint8_t u[8], a[8];
    store_be64(u, t);
    store_be64(a, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)));
    const Digest d = sha256({kFallbackIncarnationTag, bytes_of(u, 8), bytes_of(a, 8),
                             bytes_of(public_key.data(), public_key.size())});
    std::memcpy(incarnation, d.data(), sizeof incarnation);
  }
  std::string replica(public_hex);
  replica.push_back(':');
  replica.append(to_hex(bytes_of(incarnation, sizeof incarnation)));
  if (claims != nullptr) (void)claims->claim(replica);
  return replica;
}

}  // namespace tavrin
