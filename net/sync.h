// The relay client: one background task per connect() that holds a
// WebSocket connection to the relay, beats, and applies what the room sends.
//
// Task:        connect, send the hello, then serve beats and incoming
//              messages until the connection ends; wait and start again.
//              After a failure the wait doubles from 500 ms (1000, 2000,
//              4000, then 5000 ms) and a "tavrin: sync dropped: ..." line
//              goes to the diagnostics; a refusal by the relay (a close
//              with a policy or try-again code after the hello) is a
//              failure too, reported with the relay's reason. After a clean
//              end (close frame or end of stream) the wait is 500 ms,
//              silently. The task stops when the state lock is found
//              poisoned or its control asks it to (it then sends what is
//              pending and closes the connection first).
// Beat:        under the state lock, the builders fill the outbox; without
//              the lock each frame is sealed (sealed rooms), then sent,
//              offloaded to the blob store behind a 33-byte pointer, or
//              dropped with a line when it is over the relay cap.
// Receive:     pointers are fetched (and must hash to the name they carry),
//              sealed frames opened, and the result applied under the lock.
//              A pointer already fetched on the connection is not fetched
//              again, and a layer sent unchanged is sealed to the same bytes
//              as before, so that re-sending an unchanged state costs its
//              receivers nothing.
// The state lock is never held across a network wait, and nothing here
// touches Python.
#ifndef TAVRIN_NET_SYNC_H_
#define TAVRIN_NET_SYNC_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/config.h"
#include "core/state.h"
#include "net/beat.h"
#include "net/control.h"
#include "net/diag.h"
#include "net/frame.h"
#include "net/http.h"
#include "net/piece.h"
#include "net/recent.h"

namespace tavrin::net {

struct SealContext {
  std::string secret;
  std::string room;
};

// Fixed when the task starts.
struct SyncConfig {
  std::string relay_url;
  std::string hello;
  // The hello with its proof for a relay's challenge (core/proof.h); the
  // plain hello goes to relays that send none. May be empty.
  std::function<std::string(std::string_view challenge)> prove;
  std::string api_key;
  std::optional<SealContext> seal;  // rooms with a seal secret
  std::optional<std::string> blob_url;
  std::shared_ptr<SharedState> state;
  // What the owner sees of the task and how it stops it; may be null.
  std::shared_ptr<SyncControl> control;
  // The room, for member announcements (net/member.h), and the builder of
  // this replica's own, run under the state lock on the beats that send it
  // (none when empty).
  std::string room;
  std::function<std::string(BlackboardState&)> announce;
  // The task's L1 bookkeeping (net/gossip.h), kept across reconnections;
  // made empty by run_task when null.
  std::shared_ptr<BeliefSync> l1;
  // The shield and notice bookkeeping (net/exchange.h), shared by every
  // task of the board and guarded by the state lock; made empty by
  // run_task when null.
  std::shared_ptr<ExchangeBook> book;
};

inline constexpr std::chrono::milliseconds kDefaultBeat{150};
// The shortest time between two pushes of own writes: a burst of writes
// costs at most this many frames per second and per piece, whatever its
// rate.
inline constexpr std::chrono::milliseconds kPushGap{2};
inline constexpr uint64_t kDefaultCrossover = 4096;

// Read from the environment on every connection: TAVRIN_SYNC_MS (beat
// period) and TAVRIN_OFFLOAD_CROSSOVER (sealed frames longer than this go to
// the blob store). Invalid values, and a period of 0, give the defaults.
struct SyncSettings {
  std::chrono::milliseconds beat = kDefaultBeat;
  uint64_t crossover = kDefaultCrossover;
  static SyncSettings from_env(const EnvLookup& env = process_env);
};

// Time limits of the sync path's blob requests: a stalled store costs a
// connection at most this much per frame. TAVRIN_HTTP_CONNECT_TIMEOUT_MS and
// TAVRIN_HTTP_TIMEOUT_MS can only shorten them.
inline constexpr std::chrono::milliseconds kSyncBlobConnect{2'000};
inline constexpr std::chrono::milliseconds kSyncBlobTotal{4'000};
HttpLimits sync_blob_limits();

// After a blob request of the sync path fails in transport (no connection,
// the time limit, a body over the limit) the connection leaves the store
// alone for a rest that doubles from kFirstStoreRest to kLongestStoreRest
// and ends with the next request it answers. Resting, pointers are dropped
// (their senders repeat their state) and frames go inline when they fit.
inline constexpr std::chrono::milliseconds kFirstStoreRest{1'000};
inline constexpr std::chrono::milliseconds kLongestStoreRest{30'000};

// Writes one "tavrin: ..." line to standard error in one write (the
// fallback of emit_line, net/diag.h).
using Diagnostics = std::function<void(const std::string& line)>;
void stderr_line(const std::string& line);

// Blob names each connection remembers having fetched: far more than a room
// sends between two changes of its members' states.
inline constexpr size_t kRememberedPointers = 4096;

struct Link {
  Link(const SyncConfig& config, SyncSettings settings, Diagnostics diag);

  const SyncConfig& config;
  SyncSettings settings;
  Diagnostics diag;
  std::optional<RoomKeys> keys;  // sealed rooms
  uint64_t beats = 0;
  uint32_t epoch = 0;  // the sealing epoch of the current beat

  // The last frame of each state kind as sealed, by the digest of the plain
  // frame and the epoch: an unchanged layer sent again goes out as the same
  // bytes, hence under the same blob name, which receivers have already
  // fetched. `uploaded` says the blob store holds it from this connection.
  struct SealedCopy {
    Digest plain{};
    uint32_t epoch = 0;
    std::string sealed;
    bool uploaded = false;
  };
  std::map<uint8_t, SealedCopy> last_sealed;
  // Names of blobs fetched, opened and applied on this connection, oldest
  // first: the same pointer is not fetched twice, since a blob's bytes are
  // fixed by its name. Bounded by kRememberedPointers.
  PointerMemory fetched;

  // The blob store's rest after failures (see kFirstStoreRest).
  std::chrono::steady_clock::time_point store_rest_until{};
  std::chrono::milliseconds store_rest{0};
  bool store_resting() const { return std::chrono::steady_clock::now() < store_rest_until; }
  void store_failed();
  void store_answered() { store_rest = std::chrono::milliseconds(0); }

  // Pointer fetches of the serve loop run beside it, one at a time; the
  // newest pointer that came meanwhile waits in next_pointer.
  bool side_fetching = false;
  bool side_poisoned = false;
  bool side_stopping = false;  // the connection is ending: no next pointer
  std::optional<std::string> next_pointer;

  // Pieces of messages over the relay cap (net/piece.h), gathered until
  // each message is whole; every beat ages them.
  Reassembler pieces;

  // The task's L1 bookkeeping (config.l1, or the link's own without one),
  // and the board's shield and notice bookkeeping (config.book, likewise).
  std::shared_ptr<BeliefSync> l1;
  std::shared_ptr<ExchangeBook> book;

  // A push is owed (a nudge came), not before push_after.
  bool push_due = false;
  std::chrono::steady_clock::time_point push_after{};
};

// The outbox of the next beat (link.beats is advanced first) and the key
// epoch to seal it with, under one hold of the state lock. Nothing when the
// lock is poisoned.
std::optional<Outbox> compose(Link& link);
// The unsent own writes, likewise (a push between beats).
std::optional<Outbox> compose_push(Link& link);

// Room for a piece's header and, in a sealed room, its seal (nonce,
// encoding byte, tag): a slice of this many bytes keeps a piece within the
// relay's cap.
inline constexpr size_t kPieceMargin = 1 + kPieceHeader + kShortestSealed;

// What one built frame becomes on the connection, in sending order: the
// frame (sealed in a sealed room), a pointer to it in the blob store, the
// pieces that carry it when it is over the relay cap and no store takes it
// (net/piece.h), or nothing (dropped: no entropy to seal, or too long even
// for pieces).
boost::asio::awaitable<std::vector<std::string>> route_frame(std::string frame, Link& link);

enum class Received { kDone, kPoisoned };
// Fetches, opens and applies one binary message; drops anything malformed.
boost::asio::awaitable<Received> receive(std::string message, Link& link);

// The wait before the next connection attempt: 500 ms after a clean end;
// after a failure twice the previous wait, at most 5000 ms.
uint64_t next_delay_ms(uint64_t previous, bool failed);

// The reconnect loop; returns when the state lock is poisoned or the
// control asks it to stop (after sending what is pending and leaving the
// room when it is in one).
boost::asio::awaitable<void> run_task(SyncConfig config, Diagnostics diag = emit_line);

// Starts run_task detached on the runtime (starting the runtime if needed).
std::expected<void, std::string> start_sync(SyncConfig config, Diagnostics diag = emit_line);

}  // namespace tavrin::net

#endif  // TAVRIN_NET_SYNC_H_
