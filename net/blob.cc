#include "net/blob.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/hash.h"
#include "proto/wire.h"
#include "core/text.h"
#include "core/url.h"
#include "net/http.h"
#include "net/runtime.h"

namespace tavrin::net {

namespace {

// Every byte a JSON text may start or end with besides the object's braces.
bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string blob_url(std::string_view base, std::string_view digest_hex) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += '/';
  url += digest_hex;
  return url;
}

struct Ref {
  std::string sha256;
  bool sealed = false;
  std::optional<uint64_t> size;  // of the value, when the reference says
};

// The least body a fetch accepts, so that a store's refusal can be read.
constexpr uint64_t kReplyRoom = 64 * 1024;

// The length of the blob that holds a value of this many bytes.
uint64_t blob_length(uint64_t value_size, bool sealed) {
  return value_size + (sealed ? kSealOverhead : 0);
}

// A stored value decides which URL get() requests, so only a digest of
// exactly 64 hex digits is ever put into one: anything else ("../x", a query,
// another host's path) leaves the value as it is.
std::optional<Ref> parse_ref(const std::string& text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto type = doc.find("type");
  if (type == doc.end() || !type->is_string() || type->get_ref<const std::string&>() != "blob_ref") {
    return std::nullopt;
  }
  const auto sha = doc.find("sha256");
  if (sha == doc.end() || !sha->is_string()) return std::nullopt;
  Ref ref;
  ref.sha256 = sha->get<std::string>();
  // Either case: the reference only carries the digest's bytes.
  if (ref.sha256.size() != 64 || !is_hex(ref.sha256, HexCase::kAny)) return std::nullopt;
  const auto sealed = doc.find("sealed");
  ref.sealed = sealed != doc.end() && sealed->is_boolean() && sealed->get<bool>();
  const auto size = doc.find("size");
  if (size != doc.end() && size->is_number_unsigned()) ref.size = size->get<uint64_t>();
  return ref;
}

// The start of a store's reply body for a message: printable ASCII only (a
// reply is not trusted to be text, nor to be free of terminal escapes),
// whitespace runs as one blank, at most kMaxExcerpt characters.
constexpr size_t kMaxExcerpt = 200;

std::string reply_excerpt(std::string_view body) {
  std::string out;
  bool blank = false;
  for (unsigned char c : body) {
    if (out.size() >= kMaxExcerpt) {
      out += "...";
      break;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += (c < 0x20 || c >= 0x7f) ? '?' : static_cast<char>(c);
  }
  return out;
}

bool connection_refused(const std::string& client_error) {
  static const std::string refused =
      boost::system::error_code(boost::asio::error::connection_refused).message();
  return client_error.ends_with(": " + refused);
}

// What to check, by what went wrong; empty when there is nothing useful to say.
std::string status_hint(unsigned status) {
  switch (status) {
    case 401:
    case 403:
      return "hint: the store did not accept the api_key (sent as the X-Tavrin-Key header); "
             "check it against the store's keys (for tavrin-relay: the file given to "
             "--api-keys-file)";
    case 404:
    case 405:
      return "hint: check r2_url: it must be the store's blob path (for tavrin-relay: "
             "http(s)://host:port/blobs)";
    case 413:
      return "hint: the value is over the store's size limit (for tavrin-relay: "
             "--max-blob-bytes)";
    default:
      return {};
  }
}

std::string error_hint(const std::string& client_error) {
  if (connection_refused(client_error)) {
    return "hint: nothing accepted the connection; is the store running at that URL?";
  }
  if (client_error.find("timed out") != std::string::npos) {
    return "hint: the store did not answer in time; TAVRIN_HTTP_TIMEOUT_MS and "
           "TAVRIN_HTTP_CONNECT_TIMEOUT_MS set the limits";
  }
  if (client_error.starts_with("invalid URL") || client_error.starts_with("unsupported URL")) {
    return "hint: r2_url must be an http:// or https:// URL for values";
  }
  return {};
}

std::string status_text(const HttpResponse& res) {
  return "HTTP " + std::to_string(res.status) + " " + res.reason;
}

struct FetchError {
  bool interrupted = false;
  std::string reason;
};

// The longest body a fetch for this reference accepts: the blob of the
// value it names, and no longer than put would have uploaded, so that a store
// that sends more is cut off there instead of holding the caller to the time
// limit. A reference that names a value over the largest blob is refused.
std::expected<uint64_t, std::string> body_limit(const Ref& ref) {
  const uint64_t most = max_blob_bytes();
  if (!ref.size) return most;
  const uint64_t want = blob_length(*ref.size, ref.sealed);
  if (want < *ref.size || want > most) {
    return std::unexpected("the reference names a value of " + std::to_string(*ref.size) +
                           " bytes, over the largest blob this replica fetches (" +
                           std::to_string(most) + " bytes, TAVRIN_MAX_BLOB_BYTES)");
  }
  // Room for a refusal's text too, which may be longer than a small blob.
  return std::max<uint64_t>(want, kReplyRoom);
}

std::expected<std::string, FetchError> fetch(const std::string& sha256_hex, uint64_t max_body,
                                             const std::string& r2_url) {
  HttpRequest req;
  req.method = HttpMethod::kGet;
  req.url = blob_url(r2_url, sha256_hex);
  const std::string where = url_without_credentials(req.url);
  HttpLimits limits = HttpLimits::from_env();
  limits.max_body = static_cast<size_t>(max_body);
  auto sent = wait_on(http_send(std::move(req), limits));
  if (!sent) {
    return std::unexpected(FetchError{sent.error().kind == WaitError::kInterrupted,
                                      sent.error().message});
  }
  if (!*sent) {
    std::string reason = "the blob store at " + where + " is unreachable (" + sent->error() + ")";
    if (const std::string hint = error_hint(sent->error()); !hint.empty()) reason += "; " + hint;
    return std::unexpected(FetchError{false, std::move(reason)});
  }
  const HttpResponse& res = **sent;
  if (!res.ok()) {
    std::string reason = "GET " + where + " answered " + status_text(res);
    if (const std::string text = reply_excerpt(res.body); !text.empty()) {
      reason += " (\"" + text + "\")";
    }
    if (const std::string hint = status_hint(res.status); !hint.empty()) reason += "; " + hint;
    return std::unexpected(FetchError{false, std::move(reason)});
  }
  std::string body = std::move((*sent)->body);
  // The store is not trusted to return what was asked for: a body that is
  // not the named blob counts as a failed fetch.
  const auto want = from_hex(sha256_hex);
  if (!want || *want != as_view(sha256(body))) {
    return std::unexpected(FetchError{
        false, "the body served at " + where +
                   " does not match the reference's sha256 (hash mismatch)"});
  }
  return body;
}

}  // namespace

uint64_t max_blob_bytes() {
  if (auto text = process_env("TAVRIN_MAX_BLOB_BYTES")) {
    if (auto v = parse_unsigned(*text); v && *v > 0) return *v;
  }
  return kDefaultMaxBlobBytes;
}

std::expected<std::string, OffloadError> offload_value(std::string_view value,
                                                       const std::optional<std::string>& r2_url,
                                                       const std::string& api_key,
                                                       const std::optional<SealKey>& blob_key) {
  if (!r2_url) {
    return std::unexpected(OffloadError{
        OffloadError::kValue,
        "value " + std::to_string(value.size()) + " bytes exceeds MAX_PAYLOAD_BYTES (" +
            std::to_string(proto::kMaxPayloadBytes) + "); set r2_url to offload",
        {}});
  }
  const uint64_t most = max_blob_bytes();
  if (blob_length(value.size(), blob_key.has_value()) > most) {
    return std::unexpected(OffloadError{
        OffloadError::kValue,
        "value " + std::to_string(value.size()) + " bytes exceeds the largest blob put offloads (" +
            std::to_string(most) + " bytes" + (blob_key ? " with the seal's " +
            std::to_string(kSealOverhead) + " bytes" : std::string()) +
            "; TAVRIN_MAX_BLOB_BYTES sets it)",
        {}});
  }
  std::string blob;
  if (blob_key) {
    auto sealed = seal_blob(*blob_key, value);
    if (!sealed) {
      return std::unexpected(OffloadError{OffloadError::kValue, "blob sealing failed", {}});
    }
    blob = std::move(*sealed);
  } else {
    blob = std::string(value);
  }
  const std::string digest = to_hex(sha256(blob));

  HttpRequest req;
  req.method = HttpMethod::kPut;
  req.url = blob_url(*r2_url, digest);
  req.headers.emplace_back("X-Tavrin-Key", api_key);
  req.body = std::move(blob);
  const std::string where = url_without_credentials(req.url);
  auto sent = wait_on(http_send(std::move(req)));
  if (!sent) {
    const auto kind = sent.error().kind == WaitError::kInterrupted ? OffloadError::kInterrupted
                                                                   : OffloadError::kInternal;
    return std::unexpected(OffloadError{kind, std::move(sent.error().message), {}});
  }
  if (!*sent) {
    OffloadError e{OffloadError::kValue, "R2 offload error: " + sent->error(), {"PUT " + where}};
    if (std::string hint = error_hint(sent->error()); !hint.empty()) {
      e.notes.push_back(std::move(hint));
    }
    return std::unexpected(std::move(e));
  }
  const HttpResponse& res = **sent;
  if (!res.ok()) {
    OffloadError e{
        OffloadError::kValue, "R2 offload failed: " + status_text(res), {"PUT " + where}};
    if (const std::string text = reply_excerpt(res.body); !text.empty()) {
      e.notes.push_back("the store replied: " + text);
    }
    if (std::string hint = status_hint(res.status); !hint.empty()) {
      e.notes.push_back(std::move(hint));
    }
    return std::unexpected(std::move(e));
  }

  // nlohmann::json keeps object members sorted by key, which is the order
  // the reference is written in.
  nlohmann::json ref;
  ref["sealed"] = blob_key.has_value();
  ref["sha256"] = digest;
  ref["size"] = value.size();
  ref["type"] = "blob_ref";
  return ref.dump();
}

uint64_t max_get_bytes() {
  if (auto text = process_env("TAVRIN_MAX_GET_BYTES")) {
    if (auto v = parse_unsigned(*text); v && *v > 0) return *v;
  }
  const uint64_t blob = max_blob_bytes();
  return blob > UINT64_MAX / 4 ? UINT64_MAX : 4 * blob;
}

BlobReader::BlobReader(std::optional<std::string> r2_url, std::optional<SealKey> blob_key,
                       uint64_t budget)
    : r2_url_(std::move(r2_url)), blob_key_(std::move(blob_key)), budget_(budget) {}

namespace {

std::string lowercase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

uint64_t add_capped(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::expected<std::string, std::string> open_blob(const Ref& ref, const std::string& body,
                                                  const std::string& r2_url,
                                                  const std::optional<SealKey>& blob_key) {
  // Fetched once for the longest limit among its references, a blob may be
  // longer than this one allows: it is not the value this reference names.
  if (ref.size && body.size() > std::max<uint64_t>(blob_length(*ref.size, ref.sealed),
                                                   kReplyRoom)) {
    return std::unexpected("the blob " + lowercase(ref.sha256) + " holds " +
                           std::to_string(body.size()) + " bytes, more than the reference's " +
                           std::to_string(*ref.size));
  }
  std::string value;
  if (ref.sealed) {
    auto plain = unseal_blob(*blob_key, body);
    if (!plain) {
      return std::unexpected("the seal secret does not open the blob from " +
                             url_without_credentials(blob_url(r2_url, ref.sha256)) +
                             " (it was sealed with another secret)");
    }
    value = std::move(*plain);
  } else {
    value = body;
  }
  if (!is_utf8(value)) {
    return std::unexpected(std::string("the restored value is not valid UTF-8"));
  }
  return value;
}

BlobReader::Outcome over_budget(uint64_t asked, uint64_t budget) {
  std::string asked_text =
      asked == UINT64_MAX ? std::string("more than that") : std::to_string(asked) + " bytes";
  return BlobReader::Outcome{BlobReader::End::kOverBudget,
                 "the offloaded values asked for come to " + asked_text + ", over the " +
                     std::to_string(budget) +
                     " bytes one read brings back from the blob store (TAVRIN_MAX_GET_BYTES "
                     "sets it); read fewer keys at a time or raise the setting"};
}

}  // namespace

BlobReader::Outcome BlobReader::restore(std::vector<std::string>& values,
                                        std::vector<std::pair<size_t, std::string>>& problems) {
  // First the references themselves: which blobs they name, the longest body
  // any of them accepts for each, and the sizes they claim. Claimed sizes over
  // the budget refuse the read before a single request.
  struct Item {
    size_t index;
    Ref ref;
    std::string name;
  };
  std::vector<Item> items;
  std::map<std::string, uint64_t> need;
  uint64_t claimed = used_;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!may_be_blob_ref(values[i])) continue;
    auto ref = parse_ref(values[i]);
    if (!ref) continue;
    if (!r2_url_) {
      problems.emplace_back(i, "no r2_url is configured, so the blob cannot be fetched");
      continue;
    }
    // Without the key a sealed blob cannot be opened; do not even fetch it.
    if (ref->sealed && !blob_key_) {
      problems.emplace_back(i, "the value is sealed and this Blackboard has no seal secret "
                               "(seal_secret or TAVRIN_SEAL_SECRET)");
      continue;
    }
    auto limit = body_limit(*ref);
    if (!limit) {
      problems.emplace_back(i, std::move(limit.error()));
      continue;
    }
    if (ref->size) claimed = add_capped(claimed, *ref->size);
    std::string name = lowercase(ref->sha256);
    uint64_t& n = need[name];
    n = std::max(n, *limit);
    items.push_back(Item{i, std::move(*ref), std::move(name)});
  }
  if (claimed > budget_) return over_budget(claimed, budget_);
  for (Item& item : items) {
    auto [it, fresh] = blobs_.try_emplace(item.name);
    Fetched& f = it->second;
    // One request per blob: again only when an earlier one failed with a
    // smaller body limit than this read needs.
    if (fresh || (f.reason && f.limit < need[item.name])) {
      f = Fetched{need[item.name], {}, std::nullopt};
      ++fetches_;
      auto body = fetch(item.name, f.limit, *r2_url_);
      if (!body && body.error().interrupted) {
        blobs_.erase(it);
        return Outcome{End::kInterrupted, std::move(body.error().reason)};
      }
      if (body) {
        f.body = std::move(*body);
      } else {
        f.reason = std::move(body.error().reason);
      }
    }
    if (f.reason) {
      problems.emplace_back(item.index, *f.reason);
      continue;
    }
    auto value = open_blob(item.ref, f.body, *r2_url_, blob_key_);
    // Every value returned counts, and so does, once, a blob kept that does
    // not open: otherwise blobs that fail could fill memory unbudgeted.
    const uint64_t cost = value ? value->size() : (f.charged ? 0 : f.body.size());
    f.charged = true;
    if (add_capped(used_, cost) > budget_) return over_budget(add_capped(used_, cost), budget_);
    used_ += cost;
    if (!value) {
      problems.emplace_back(item.index, std::move(value.error()));
      continue;
    }
    values[item.index] = std::move(*value);
  }
  return Outcome{};
}

Restored restore_value_checked(const std::string& text, const std::optional<std::string>& r2_url,
                               const std::optional<SealKey>& blob_key) {
  Restored out{text, std::nullopt, false};
  if (!may_be_blob_ref(text)) return out;
  std::vector<std::string> values{text};
  std::vector<std::pair<size_t, std::string>> problems;
  BlobReader reader(r2_url, blob_key, UINT64_MAX);
  const BlobReader::Outcome o = reader.restore(values, problems);
  out.interrupted = o.end == BlobReader::End::kInterrupted;
  if (out.interrupted) {
    out.problem = o.message;
  } else if (!problems.empty()) {
    out.problem = std::move(problems.front().second);
  } else if (o.end == BlobReader::End::kDone) {
    out.value = std::move(values.front());
  }
  return out;
}

std::string restore_value(const std::string& text, const std::optional<std::string>& r2_url,
                          const std::optional<SealKey>& blob_key) {
  return restore_value_checked(text, r2_url, blob_key).value;
}

bool may_be_blob_ref(std::string_view text) {
  // Members may be reordered, spaced out or written with \u escapes, so no
  // substring test is safe; an object's braces and the least length a
  // reference with a 64-digit digest can have are.
  constexpr size_t kShortestRef = 64;
  size_t b = 0, e = text.size();
  while (b < e && json_blank(text[b])) ++b;
  while (e > b && json_blank(text[e - 1])) --e;
  return e - b >= kShortestRef && text[b] == '{' && text[e - 1] == '}';
}

}  // namespace tavrin::net
