/*
 * Keeps each client's blob charges in memory and loads them from, and appends them to, the ledger
 * file in the blob directory. open replays the ledger, keeping the first line for each blob whose
 * file still exists, then rewrites the ledger through a temporary file and a rename. charge adds a
 * blob and appends its line. expire deletes files whose modification time is older than the
 * retention period and gives their charges back through release. owners_ maps each blob to its
 * client and charge, used_ holds each client's sum, and every change updates both maps.
 */
#include "relay/quota.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "relay/blobs.h"

namespace tavrin::relay {
namespace {

// Example: a 10-byte blob is charged 4096, and a 10000-byte blob is charged 10000.
uint64_t charge_of(uint64_t size) { return std::max(size, Quota::kMinCharge); }

}  // namespace

std::expected<Quota, std::string> Quota::open(const std::filesystem::path& dir, uint64_t limit,
                                             bool track_use) {
  Quota q(dir, limit, track_use);
  std::ifstream in(q.ledger());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, client;
    uint64_t size = 0;
    // A line that does not parse, or names an invalid blob, is skipped rather than failing the
    // open.
    if (!(fields >> name >> size) || !valid_blob_name(name)) continue;
    // The client is the rest of the line after the whitespace, so it may itself contain spaces.
    std::getline(fields >> std::ws, client);
    std::error_code ec;
    // For duplicate lines the first one wins. Lines for blob files that are gone are dropped here,
    // which is what shrinks the ledger when it is rewritten.
    if (client.empty() || q.owners_.contains(name) || !std::filesystem::exists(dir / name, ec)) {
      continue;
    }
    q.owners_[name] = Owner{client, charge_of(size)};
    q.used_[client] += charge_of(size);
  }
  // Rewritten with only what is still held, so the file does not grow with
  // blobs long gone.
  std::error_code ec;
  // With no charges and no ledger there is nothing to rewrite, and no empty file is created.
  if (q.owners_.empty() && !std::filesystem::exists(q.ledger(), ec)) return q;
  const std::filesystem::path fresh = dir / ".owners.new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    for (const auto& [name, owner] : q.owners_) {
      // The rewrite stores the charged size, not the uploaded one; since charge_of leaves a
      // charged size unchanged, the next open reads back the same charges.
      out << name << ' ' << owner.charged << ' ' << owner.client << '\n';
    }
    if (!out) return std::unexpected("cannot write " + fresh.string());
  }
  // The rename replaces the ledger in one step, so the old file stays whole until the new one has
  // been written.
  std::filesystem::rename(fresh, q.ledger(), ec);
  if (ec) return std::unexpected("cannot replace " + q.ledger().string() + ": " + ec.message());
  return q;
}

uint64_t Quota::used(std::string_view client) const {
  const auto it = used_.find(client);
  return it == used_.end() ? 0 : it->second;
}

bool Quota::allows(std::string_view client, uint64_t bytes) const {
  const uint64_t have = used(client);
  // Checking have <= limit_ first keeps limit_ - have from wrapping. Example: limit 10000, 8000
  // used and a 3000-byte upload: the charge is 4096, which is more than the 2000 left, so the
  // upload is refused.
  return have <= limit_ && charge_of(bytes) <= limit_ - have;
}

std::expected<void, std::string> Quota::charge(std::string_view client, const std::string& name,
                                               uint64_t size) {
  // A blob name that is already owned is never charged again and its owner never changes, whoever
  // uploads it.
  if (owners_.contains(name)) return {};
  // The memory charge comes before the append, so if the write fails the blob is still charged in
  // memory.
  owners_[name] = Owner{std::string(client), charge_of(size)};
  used_[std::string(client)] += charge_of(size);
  std::ofstream out(ledger(), std::ios::app);
  out << name << ' ' << size << ' ' << client << '\n';
  if (!out) return std::unexpected("cannot write " + ledger().string());
  return {};
}

void Quota::touch(const std::string& name) const {
  // Without tracking, a blob's modification time stays at its creation.
  if (!track_use_) return;
  // Both times now; a failure only makes the blob look older than it is.
  (void)::utimensat(AT_FDCWD, (dir_ / name).c_str(), nullptr, 0);
}

void Quota::release(const std::string& name) {
  const auto it = owners_.find(name);
  if (it == owners_.end()) return;
  const auto used = used_.find(it->second.client);
  if (used != used_.end()) {
    // The min keeps the sum from wrapping below zero. A client back at zero is erased, so used_
    // holds only clients with charges.
    used->second -= std::min(used->second, it->second.charged);
    if (used->second == 0) used_.erase(used);
  }
  owners_.erase(it);
}

size_t Quota::expire(std::chrono::seconds retention) {
  const auto now = std::filesystem::file_time_type::clock::now();
  // Names are collected first and removed afterwards, so the directory is not changed while it is
  // being iterated. A directory error makes the loop empty, and expire then returns 0.
  std::vector<std::string> old;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
    const std::string name = entry.path().filename().string();
    if (!valid_blob_name(name)) continue;
    std::error_code time_ec;
    const auto when = entry.last_write_time(time_ec);
    // A blob whose time cannot be read is kept.
    if (!time_ec && now - when > retention) old.push_back(name);
  }
  size_t removed = 0;
  for (const std::string& name : old) {
    std::error_code rm_ec;
    if (std::filesystem::remove(dir_ / name, rm_ec)) {
      // Only removed files give charges back; a blob with no owner has nothing to release.
      release(name);
      ++removed;
    }
  }
  return removed;
}

}  // namespace tavrin::relay
