// Offload of large values to the blob store and their transparent restore.
#ifndef TAVRIN_NET_BLOB_H_
#define TAVRIN_NET_BLOB_H_

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The most one read (a get, an items, one take of a feed) brings back from
// the blob store, counting each value every time it is returned: four of the
// largest blobs (256 MiB by default), unless TAVRIN_MAX_GET_BYTES (unsigned
// decimal bytes; zero or anything unparsable keeps the default) says
// otherwise. References cost a writer about 150 bytes each, so without a
// bound a few kB of them could make one read return gigabytes.
uint64_t max_get_bytes();

// The reading of one call: every blob a reference names is fetched at most
// once, however many references (in whatever JSON spelling) name it, and the
// values brought back together stay within the budget. Blocks the calling
// thread, which must not be a runtime worker.
class BlobReader {
 public:
  BlobReader(std::optional<std::string> r2_url, std::optional<SealKey> blob_key,
             uint64_t budget = max_get_bytes());

  enum class End { kDone, kInterrupted, kOverBudget };
  struct Outcome {
    End end = End::kDone;
    std::string message;  // what was asked for and the setting, or the interruption
  };
  // Replaces every reference among values by the value it names, where that
  // can be fetched, verified and opened; each reference that stays one adds
  // (its index, why) to problems. Over the budget nothing more is fetched
  // and the values are left part-restored: the caller must not return them.
  Outcome restore(std::vector<std::string>& values,
                  std::vector<std::pair<size_t, std::string>>& problems);
  // Requests sent to the store so far.
  size_t fetches() const { return fetches_; }

 private:
  struct Fetched {
    uint64_t limit = 0;        // the longest body the request accepted
    std::string body;          // the blob, when the fetch worked
    std::optional<std::string> reason;  // why it did not
    bool charged = false;      // the body has counted against the budget
  };
  std::optional<std::string> r2_url_;
  std::optional<SealKey> blob_key_;
  uint64_t budget_;
  uint64_t used_ = 0;
  size_t fetches_ = 0;
  std::map<std::string, Fetched> blobs_;  // by lowercase digest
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
