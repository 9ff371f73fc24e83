// Offload of large values to the blob store and their transparent restore.
#ifndef TAVRIN_NET_BLOB_H_
#define TAVRIN_NET_BLOB_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/seal.h"

namespace tavrin::net {

struct OffloadError {
  enum Kind {
    kValue,     // a system error: the message is raised as ValueError
    kInternal,     // the runtime could not start: raised as the internal fault
    kInterrupted,  // the caller's WaitInterrupt stopped the upload
  };
  Kind kind = kValue;
  std::string message;
  // Context for a person reading the error, beside the fixed message: the
  // URL without credentials, the store's own reply, what to check.
  std::vector<std::string> notes;
};

// The largest blob put uploads, sealing included, and so the largest body a
// fetch of an offloaded value accepts: 64 MiB, as the relay's store keeps by
// default, unless TAVRIN_MAX_BLOB_BYTES (unsigned decimal bytes; zero or
// anything unparsable keeps the default) says otherwise.
inline constexpr uint64_t kDefaultMaxBlobBytes = uint64_t{64} << 20;
uint64_t max_blob_bytes();

// Uploads an (already validated) value longer than the inline limit and
// returns its BlobRef text. Blocks the calling thread, which must not be a
// runtime worker. blob_key: present when the replica has a seal secret.
std::expected<std::string, OffloadError> offload_value(std::string_view value,
                                                       const std::optional<std::string>& r2_url,
                                                       const std::string& api_key,
                                                       const std::optional<SealKey>& blob_key);

struct Restored {
  // The fetched value, or the text itself.
  std::string value;
  // Set when the text is a reference to an offloaded value that could not
  // be brought back: why, in words for the user, naming the store's URL
  // without credentials.
  std::optional<std::string> problem;
  // The caller's WaitInterrupt stopped the fetch; value is the text.
  bool interrupted = false;
};

// The text itself, or the value it references when it is a BlobRef that can
// be fetched, verified and opened. Blocks the calling thread.
Restored restore_value_checked(const std::string& text, const std::optional<std::string>& r2_url,
                               const std::optional<SealKey>& blob_key);

// restore_value_checked's value alone. Never fails.
std::string restore_value(const std::string& text, const std::optional<std::string>& r2_url,
                          const std::optional<SealKey>& blob_key);

// Cheap pre-check, no network: could this text be a BlobRef that
// restore_value would fetch? Lets get() skip the runtime for inline values.
bool may_be_blob_ref(std::string_view text);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_BLOB_H_
