// What each client has stored in the blob store, so that one API key (or,
// on an open relay, one address) cannot fill the disk, and the expiry of
// blobs nobody has read or written for a while.
//
// Every stored blob is charged to the client that first uploaded it, at
// least kMinCharge bytes (a file costs a block however small it is, and
// the floor bounds how many blobs one share can name). The charges are
// kept in "<data dir>/.owners", one line per blob, "<name> <size> <client>",
// appended as blobs are created and rewritten without the blobs that are
// gone when the relay starts, so quotas hold across restarts. Blobs stored
// before the file existed belong to nobody and count against no quota.
// Charges are counted per relay process: relays of a cluster sharing one
// data directory do not see each other's, so one client may store up to N
// times its quota there through N relays.
//
// Expiry is off unless a retention period is set: an offloaded value's only
// copy may be in the store. A blob is "used" when it is uploaded or read;
// the file's modification time records that.
#ifndef TAVRIN_RELAY_QUOTA_H_
#define TAVRIN_RELAY_QUOTA_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/hash.h"

namespace tavrin::relay {

class Quota {
 public:
  static constexpr uint64_t kMinCharge = 4096;

  // Reads the charges of `dir` (a blob store directory). Without
  // `track_use` (no expiry), a blob is never touched after it is stored.
  static std::expected<Quota, std::string> open(const std::filesystem::path& dir, uint64_t limit,
                                                bool track_use = false);

  uint64_t limit() const { return limit_; }
  uint64_t used(std::string_view client) const;
  // Whether `client` may store `bytes` more.
  bool allows(std::string_view client, uint64_t bytes) const;
  // A blob newly created by `client`; an error when the charge could not be
  // written down (the blob stays, charged in memory).
  std::expected<void, std::string> charge(std::string_view client, const std::string& name,
                                          uint64_t size);

  // Marks a blob used now, when use is tracked.
  void touch(const std::string& name) const;
  // Removes the blobs not used for `retention`, giving their charges back;
  // how many were removed.
  size_t expire(std::chrono::seconds retention);

  size_t blobs() const { return owners_.size(); }

 private:
  struct Owner {
    std::string client;
    uint64_t charged = 0;
  };
  Quota(std::filesystem::path dir, uint64_t limit, bool track_use)
      : dir_(std::move(dir)), limit_(limit), track_use_(track_use) {}
  std::filesystem::path ledger() const { return dir_ / ".owners"; }
  void release(const std::string& name);

  std::filesystem::path dir_;
  uint64_t limit_;
  bool track_use_;
  std::map<std::string, Owner, std::less<>> owners_;   // by blob name
  std::map<std::string, uint64_t, std::less<>> used_;  // by client
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_QUOTA_H_
