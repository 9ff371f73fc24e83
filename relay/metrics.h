// Counters of the relay, rendered in the Prometheus text format.
#ifndef TAVRIN_RELAY_METRICS_H_
#define TAVRIN_RELAY_METRICS_H_

#include <array>
#include <cstdint>
#include <string>

namespace tavrin::relay {

// Why something a client sent was not taken.
enum class Refusal {
  kOversize,       // binary message over the frame cap
  kGroundRequest,  // kind 8 from a member: only the relay may send it
  kText,           // text message after the hello
  kEmpty,          // binary message without a kind byte
  kNotice,         // malformed notice (kinds 4, 6, 7) or a full notice record
  kHelloMissing,   // no text hello first: closed, timed out, binary or too long
  kHelloMalformed, // hello text that is not a valid hello
  kHelloKey,       // hello with an API key the relay does not accept
  kUploadKey,      // blob upload with an API key the relay does not accept (403)
  kUploadSize,     // blob upload over --max-blob-bytes (413)
  kUploadQuota,    // blob upload past the client's --blob-quota-bytes (507)
  kConnections,    // connection limit reached
  kRooms,          // room limit reached
  kMembers,        // room full
  kHelloProof,     // hello whose proof of its key does not verify
  kImpostor,       // unverified hello for a key a verified member of the room holds
  kUnverified,     // notice from an unverified member: not recorded
  kConnectionShare,  // one address holds its whole share of connections
  kRoomShare,        // one client holds seats in its whole share of rooms
  kMemberShare,      // one client holds its whole share of seats
  kNoticeShare,      // one client started its whole share of notice records
  kCount
};

const char* refusal_name(Refusal r);

// The relay runs on one thread, so plain integers suffice.
struct Metrics {
  uint64_t connections = 0;  // open TCP connections (gauge)
  uint64_t members = 0;      // joined WebSocket members (gauge)
  uint64_t unverified = 0;   // of them, those whose hello proved no key (gauge)
  uint64_t rooms = 0;        // rooms held (gauge)
  uint64_t accepted = 0;
  uint64_t frames_in = 0;
  uint64_t bytes_in = 0;
  uint64_t frames_out = 0;
  uint64_t bytes_out = 0;
  uint64_t dropped = 0;  // frames dropped from full send queues
  uint64_t notices = 0;
  uint64_t ground_requests = 0;
  uint64_t blob_puts = 0;
  uint64_t blob_put_bytes = 0;
  uint64_t blob_gets = 0;
  uint64_t blob_get_bytes = 0;
  std::array<uint64_t, static_cast<size_t>(Refusal::kCount)> refused{};
  // Only in a cluster (--redis), and only rendered there.
  bool cluster = false;
  uint64_t redis_up = 0;           // gauge: 1 while both Redis connections stand
  uint64_t redis_connects = 0;     // successful (re)connections
  uint64_t cluster_published = 0;  // frames passed to the other relays
  uint64_t cluster_received = 0;   // frames from the other relays
  uint64_t cluster_dropped = 0;    // frames and notices not passed on: Redis down or behind

  void refuse(Refusal r) { ++refused[static_cast<size_t>(r)]; }
  std::string render() const;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_METRICS_H_
