/*
 * Tests node identity. It covers Ed25519 keys from a 32-byte seed against the RFC 8032 vector,
 * node numbers from the key's SHA-256 and parsing of replica ids. It also checks the seed file
 * beside a store path: created at mode 0600, reused, replaced when damaged and refused when it is
 * a symbolic link. Further tests cover stable derivation from trimmed material and replica-id
 * choice that gives live instances of one key distinct incarnations. The IdentityFiles fixture
 * gives each test a fresh temporary directory and removes it afterwards.
 */
#include "core/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/hash.h"
#include "core/beliefs.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Contexts = std::map<std::string, uint64_t, std::less<>>;

// A PublicKey is viewed as its 32 raw bytes, the form that to_hex and sha256 take.
std::string view(const PublicKey& k) {
  return std::string(reinterpret_cast<const char*>(k.data()), 32);
}

// value() throws when the hex does not decode, which fails the test.
Seed seed_from_hex(std::string_view hex) {
  const std::string bytes = from_hex(hex).value();
  Seed s;
  std::copy(bytes.begin(), bytes.end(), s.begin());
  return s;
}

class IdentityFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so each test gets
    // its own.
    std::string tmpl = (fs::path(testing::TempDir()) / "tavrin-id-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "a.tavrin").string();
    // The seed sits beside the store path under this suffix, which the tests read and tamper with
    // directly.
    seed_file_ = path_ + ".identity_seed";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read_seed_file() {
    std::ifstream in(seed_file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  uint64_t node_num_on_path() {
    // With no material and stable off, the node number comes only from the seed file at path_.
    return establish_identity(path_, "n", std::nullopt, false).node_num;
  }

  fs::path dir_;
  std::string path_, seed_file_;
};

TEST(Identity, Rfc8032TestVector) {
  // RFC 8032 section 7.1, test 1.
  const SigningKey key = SigningKey::from_seed(
      seed_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  EXPECT_EQ(to_hex(view(key.public_key())),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The message is empty, as in the test vector.
  const std::string sig = key.sign("");
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
            "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(verify(key.public_key(), "", sig));
  EXPECT_FALSE(verify(key.public_key(), "x", sig));
  // Both a 63-byte and a 65-byte signature must fail, so the length is checked exactly.
  EXPECT_FALSE(verify(key.public_key(), "", sig.substr(0, 63)));
  EXPECT_FALSE(verify(key.public_key(), "", sig + '\0'));
  std::string bent = sig;
  // Flipping a single bit must break verification.
  bent[10] ^= 1;
  EXPECT_FALSE(verify(key.public_key(), "", bent));
}

TEST(Identity, NodeNumIsBigEndianPrefixOfKeyHash) {
  const SigningKey key = SigningKey::from_seed(Seed{42});
  const Digest d = sha256(view(key.public_key()));
  uint64_t want = 0;
  // The first eight digest bytes are read as a big-endian integer.
  for (int i = 0; i < 8; ++i) want = (want << 8) | d[i];
  EXPECT_EQ(node_num_of(key.public_key()), want);
}

TEST(Identity, PublicKeyOfReplicaId) {
  // A valid id starts with exactly 64 hex digits in either case, optionally followed by ':' and
  // anything. Giving 63 or 65 digits, a non-hex character, a leading colon or an empty id yields
  // no key.
  const std::string hex(64, 'a');
  const std::string upper(64, 'A');
  PublicKey aa;
  aa.fill(0xaa);
  const struct {
    std::string id;
    std::optional<PublicKey> want;
  } cases[] = {
      {hex + ":0011223344556677", aa},
      {hex, aa},
      {upper + ":x:y", aa},
      {hex.substr(1) + ":00", std::nullopt},
      {hex + "a:00", std::nullopt},
      {std::string("g").append(hex, 1), std::nullopt},
      {std::string(":").append(hex), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(public_key_of(c.id), c.want) << c.id;
}

TEST_F(IdentityFiles, SeedFileIsCreatedPrivateAndReused) {
  const Identity first = establish_identity(path_, "n", std::nullopt, false);
  const std::string seed = read_seed_file();
  ASSERT_EQ(seed.size(), 32u);
  struct stat st;
  ASSERT_EQ(::stat(seed_file_.c_str(), &st), 0);
  // Only the owner may read or write the seed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Seed s;
  std::copy(seed.begin(), seed.end(), s.begin());
  EXPECT_EQ(first.public_key, SigningKey::from_seed(s).public_key());
  EXPECT_EQ(first.public_key, first.key->public_key());
  EXPECT_EQ(first.public_hex, to_hex(view(first.public_key)));
  EXPECT_EQ(first.node_num, node_num_of(first.public_key));

  // Once a seed file exists, the node id, the material and the stable flag are ignored. The stored
  // seed wins and is not rewritten.
  const Identity again = establish_identity(path_, "other node id", std::string("secret"), true);
  EXPECT_EQ(again.node_num, first.node_num);
  EXPECT_EQ(read_seed_file(), seed);
}

TEST_F(IdentityFiles, SeedFileOfWrongLengthIsReplaced) {
  const uint64_t original = node_num_on_path();
  const std::string seed = read_seed_file();
  for (const std::string& damaged : {seed + "x", seed.substr(0, 31), std::string()}) {
    // Each damaged content, with a loosened mode, must be replaced by a new 32-byte seed at mode
    // 0600, and later calls must reuse it.
    std::ofstream(seed_file_, std::ios::binary | std::ios::trunc) << damaged;
    ::chmod(seed_file_.c_str(), 0644);
    const uint64_t replaced = node_num_on_path();
    EXPECT_NE(replaced, original);
    EXPECT_EQ(read_seed_file().size(), 32u);
    EXPECT_EQ(node_num_on_path(), replaced);
    struct stat st;
    ASSERT_EQ(::stat(seed_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(IdentityFiles, MissingDirectoriesAreCreated) {
  const std::string nested = (dir_ / "x" / "y" / "z.tavrin").string();
  // The missing parent directories are created before the seed is written.
  const uint64_t n = establish_identity(nested, "n", std::nullopt, false).node_num;
  EXPECT_TRUE(fs::exists(nested + ".identity_seed"));
  EXPECT_EQ(establish_identity(nested, "n", std::nullopt, false).node_num, n);
}

TEST_F(IdentityFiles, UnwritableSeedFileStillGivesAnIdentity) {
  // The seed file's directory is a regular file: nothing can be stored, and
  // every construction gets a fresh identity.
  std::ofstream((dir_ / "blocker").string()) << "x";
  const std::string path = (dir_ / "blocker" / "s.tavrin").string();
  const Identity a = establish_identity(path, "n", std::nullopt, false);
  const Identity b = establish_identity(path, "n", std::nullopt, false);
  EXPECT_NE(a.node_num, b.node_num);
  // Even an unstored identity has a full 64-digit hex key.
  EXPECT_EQ(a.public_hex.size(), 64u);
}

TEST(Identity, StableDerivationFromTrimmedMaterial) {
  const auto derive = [](std::optional<std::string> material, std::string_view node, bool stable) {
    // With no store path, only the material, the node id and the stable flag decide the seed.
    return establish_identity(std::nullopt, node, material, stable).node_num;
  };
  // The expected seed is the SHA-256 of a fixed tag string, the trimmed material and the node id.
  const Seed want_seed = sha256({"quillon-seedtag-v7", "s3cret pass", "node-1"});
  const uint64_t want = node_num_of(SigningKey::from_seed(want_seed).public_key());
  // Leading and trailing ASCII and Unicode white space in UTF-8 is trimmed before hashing. The
  // inner space stays.
  const std::string padded[] = {
      "s3cret pass",
      "  s3cret pass \t\n\v\f\r",
      "\xe3\x80\x80\xc2\xa0s3cret pass\xe2\x80\xa8\xc2\x85",  // U+3000 U+00A0 / U+2028 U+0085
      "\xe2\x80\x80\xe2\x80\x8as3cret pass\xe2\x80\xaf\xe2\x81\x9f\xe1\x9a\x80",
  };
  for (const std::string& m : padded) EXPECT_EQ(derive(m, "node-1", true), want) << m;

  // The node id feeds the hash, so another node gets another key from the same material.
  EXPECT_NE(derive("s3cret pass", "node-2", true), want);
  // Not white space: zero-width space U+200B and the separator U+001F.
  EXPECT_NE(derive("\xe2\x80\x8bs3cret pass", "node-1", true), want);
  EXPECT_NE(derive("s3cret pass\x1f", "node-1", true), want);

  // Random whenever the derivation does not apply.
  for (const auto& [material, stable] :
       {std::pair<std::optional<std::string>, bool>{"s3cret pass", false},
        {std::string(" \t\xe3\x80\x80 "), true},
        {std::string(), true},
        {std::nullopt, true}}) {
    // Stable off, material that trims to nothing, empty material and absent material all fall back
    // to a random seed, so two calls differ.
    EXPECT_NE(derive(material, "node-1", stable), derive(material, "node-1", stable));
  }
}

TEST(Identity, RandomSeedsDiffer) { EXPECT_NE(random_seed(), random_seed()); }

TEST(Identity, ReplicaIdContinuesTheFurthestIncarnation) {
  const SigningKey key = SigningKey::from_seed(Seed{5});
  const std::string hex = to_hex(view(key.public_key()));
  const std::string other_hex = std::string(64, 'b');

  // With no known contexts the id is the key hex, ':' and 16 lowercase hex digits, 81 characters
  // in all, drawn at random each call.
  const std::string fresh = choose_replica_id(hex, key.public_key(), Contexts{});
  ASSERT_EQ(fresh.size(), 81u);
  EXPECT_EQ(fresh.substr(0, 65), hex + ":");
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef", 65), std::string::npos);
  EXPECT_NE(choose_replica_id(hex, key.public_key(), Contexts{}), fresh);

  // Incarnations with counters 5 and 9, plus entries that must not count
  // (another key with a higher counter, a bare key).
  const Contexts contexts = {
      {hex + ":00000000000000aa", 5},
      {hex + ":00000000000000bb", 9},
      {other_hex + ":0000000000000001", 50},
      {hex, 99},
  };
  // Among ids made of this key plus a suffix, the highest counter wins, here 9. The bare key and
  // other keys are skipped.
  EXPECT_EQ(choose_replica_id(hex, key.public_key(), contexts), hex + ":00000000000000bb");

  // A store that holds an incarnation's signed ops continues its counter.
  Beliefs before(hex + ":00000000000000bb");
  // Nine puts leave counter 9 for this incarnation in the copied store's contexts.
  for (int i = 0; i < 9; ++i) before.put("k", std::to_string(i), key);
  Beliefs after;
  after.apply(before.whole());
  const std::string chosen = choose_replica_id(hex, key.public_key(), after.contexts());
  EXPECT_EQ(chosen, hex + ":00000000000000bb");
  after.set_own_replica(chosen);
  // Continuing the chosen incarnation, the next op gets counter 10, so no counter is reused.
  EXPECT_EQ(after.put("k", "v", key).counter, 10u);

  // Equal counters: the later id in byte order.
  const Contexts tie = {{hex + ":00000000000000cc", 9}, {hex + ":00000000000000dd", 9}};
  EXPECT_EQ(choose_replica_id(hex, key.public_key(), tie), hex + ":00000000000000dd");
}

TEST_F(IdentityFiles, LiveInstancesNeverShareAnIncarnation) {
  const Identity first = establish_identity(path_, "n", std::nullopt, false);
  // An identity backed by a seed file carries a claims object that sees the claims of other live
  // instances on the same path.
  ASSERT_NE(first.claims, nullptr);
  const std::string hex = first.public_hex;
  const Contexts loaded = {{hex + ":00000000000000aa", 5}, {hex + ":00000000000000bb", 9}};

  // The first instance continues the best incarnation, a second one running
  // at the same time the next best, a third a fresh one.
  EXPECT_EQ(choose_replica_id(hex, first.public_key, loaded, first.claims.get()),
            hex + ":00000000000000bb");
  // The same path gives the same seed and node number, but bb is already claimed by the first
  // instance.
  Identity second = establish_identity(path_, "n", std::nullopt, false);
  EXPECT_EQ(second.node_num, first.node_num);
  EXPECT_EQ(choose_replica_id(hex, second.public_key, loaded, second.claims.get()),
            hex + ":00000000000000aa");
  Identity third = establish_identity(path_, "n", std::nullopt, false);
  const std::string fresh = choose_replica_id(hex, third.public_key, loaded, third.claims.get());
  EXPECT_NE(fresh, hex + ":00000000000000aa");
  EXPECT_NE(fresh, hex + ":00000000000000bb");
  // claim returns false for an id already held by a live instance.
  EXPECT_FALSE(first.claims->claim(fresh));  // the fresh one is claimed too

  // When an instance ends, its incarnation is free to continue.
  second.claims.reset();
  Identity fourth = establish_identity(path_, "n", std::nullopt, false);
  EXPECT_EQ(choose_replica_id(hex, fourth.public_key, loaded, fourth.claims.get()),
            hex + ":00000000000000aa");
}

TEST_F(IdentityFiles, SeedFileThatIsNotARegularFileIsNeverUsed) {
  const std::string target = (dir_ / "target").string();
  std::ofstream(target) << "elsewhere";
  // A symbolic link sits where the seed file should be.
  fs::create_symlink(target, seed_file_);
  const Identity a = establish_identity(path_, "n", std::nullopt, false);
  // The problem is reported as text and no claims are kept, so each call gets a random identity
  // and the link target is left untouched.
  EXPECT_NE(a.persistence_problem.find("symbolic link"), std::string::npos);
  EXPECT_EQ(a.claims, nullptr);
  EXPECT_NE(establish_identity(path_, "n", std::nullopt, false).node_num, a.node_num);
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "elsewhere");
}

}  // namespace
}  // namespace tavrin
