// One replica as its owner sees it: resolved configuration, identity and the
// shared state. Built once per Blackboard; every field but the state is
// read-only afterwards, so any number of threads may use it at once.
#ifndef TAVRIN_CORE_REPLICA_H_
#define TAVRIN_CORE_REPLICA_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/identity.h"
#include "proto/wire.h"
#include "core/seal.h"
#include "core/state.h"

namespace tavrin {

struct Replica {
  Config config;
  Identity identity;
  std::string replica_id;
  std::shared_ptr<SharedState> state;
  // What the owner should be told about the opening ("beliefs will not
  // persist ...", a URL no client can use), one line each, without the
  // "tavrin: " prefix. Whoever opened the replica passes them on.
  std::vector<std::string> notices;

  // Never fails: log and seed-file problems degrade to an empty or
  // non-persistent replica.
  static std::shared_ptr<const Replica> open(const Arguments& args,
                                             const EnvLookup& env = process_env);

  uint64_t node_num() const { return identity.node_num; }
  std::optional<SealKey> blob_key() const;

  // The state half of put: retire own earlier values of the key, add the new
  // one, append a snapshot, return the L1 root. The pair is already valid.
  std::expected<std::string, Fault> write(std::string_view key, std::string_view value) const;
  std::expected<std::vector<std::string>, Fault> values(std::string_view key) const;
  // delete's state half: retire own values of the key, append a snapshot,
  // return the L1 root. The key is already valid.
  std::expected<std::string, Fault> erase(std::string_view key) const;
  std::expected<std::vector<std::string>, Fault> keys(std::string_view prefix) const;
  // Every key under prefix with its live values, in key order.
  std::expected<std::vector<std::pair<std::string, std::vector<std::string>>>, Fault> items(
      std::string_view prefix) const;
  std::expected<bool, Fault> has_key(std::string_view key) const;
  std::expected<size_t, Fault> key_count() const;
  std::expected<std::string, Fault> root() const;
};

}  // namespace tavrin

#endif  // TAVRIN_CORE_REPLICA_H_
