// Several relays sharing their rooms through Redis.
//
// What each relay keeps in Redis (all names start "tavrin:"; room names and
// frames are binary-safe arguments, never parsed out of a key pattern):
//
//   tavrin:room:<room>       pub/sub channel of the room. Each message is
//                            'F' or 'G', one byte with the length n of the
//                            sending relay's id, the id, then for 'F' the
//                            member's frame as it came and for 'G' the
//                            escalation id of a ground request (8 bytes
//                            big-endian). A relay subscribes only to the rooms
//                            it has members in, and skips its own messages.
//   tavrin:members:<relay>   hash: connection number -> {"node_id", "room",
//                            "since"} of each member of that relay. It expires
//                            unless the relay refreshes it, so the members of
//                            a relay that died leave the view with it.
//   tavrin:relays            sorted set of relay ids, scored by the time (ms
//                            since the epoch) the relay last refreshed.
//   tavrin:notices:<room>    hash of the room's notice records: for kind k
//                            ("c" conviction, "e" escalation, "g" grounding)
//                            and key x (node number or escalation id, decimal)
//                            "k:x:by" first reporter, "k:x:n" reports and, for
//                            escalations, "e:x:r" the reason code. Kept a day
//                            after the last notice or the last refresh by a
//                            relay with members in the room.
//   tavrin:noticed           sorted set of rooms with notice records, scored
//                            by the time of the last notice.
//
// A frame crosses at most one hop: the relay a member sent it to publishes
// it, every other relay with members in the room queues it for all of them.
// Frames of one sender travel one connection to Redis and come out of one
// subscription in the order they went in, so their order holds.
#ifndef TAVRIN_RELAY_CLUSTER_H_
#define TAVRIN_RELAY_CLUSTER_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/redis.h"

namespace tavrin::relay {

// A channel message: 'F' or 'G', the sender's id and the rest.
struct ClusterMessage {
  char type = 'F';
  std::string origin;
  std::string body;
};
std::string encode_message(char type, std::string_view origin, std::string_view body);
std::optional<ClusterMessage> decode_message(std::string_view bytes);

class Cluster final : public Uplink {
 public:
  struct Options {
    RedisUrl url;
    std::string relay_id;
    std::chrono::milliseconds expiry{10'000};  // of a relay's membership records
    size_t max_rooms = 1024;                   // rooms with notice records kept
  };

  Cluster(boost::asio::any_io_executor ex, Hub& hub, Metrics& metrics, Options options);
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Connects, and keeps reconnecting, until `stop`.
  void start();
  // Takes this relay's members out of the cluster view, then calls `done`
  // (also when Redis cannot be told in time).
  void depart(std::function<void()> done);

  const std::string& id() const { return options_.relay_id; }
  bool up() const;

  void joined(const Room& room, const Member& member) override;
  void left(const Room& room, const Member& member) override;
  void forwarded(const Room& room, const Frame& frame) override;
  void recorded(const Room& room, std::string_view notice, uint64_t reporter) override;

  // The admin listing for the whole cluster, in the shape of
  // Hub::to_json with each member also naming its relay.
  boost::asio::awaitable<std::expected<nlohmann::json, std::string>> rooms_json();

  // Sends a ground request to the members of the room on every relay: the
  // number of members it went to, nothing when no relay knows the room.
  boost::asio::awaitable<std::expected<std::optional<size_t>, std::string>> ground(
      std::string room, uint64_t escalation_id);

 private:
  struct Snapshot;
  std::chrono::milliseconds reply_timeout() const;
  boost::asio::awaitable<std::expected<Snapshot, std::string>> snapshot();
  boost::asio::awaitable<void> supervise();
  boost::asio::awaitable<bool> refresh();
  void resync();
  void on_message(const RedisValue& v);
  void subscription(const char* verb, const std::string& room);
  // Queues a command whose loss only makes the view or the traffic of this
  // moment incomplete; false when it was dropped.
  bool send_optional(std::string command);

  boost::asio::any_io_executor ex_;
  Hub& hub_;
  Metrics& metrics_;
  Options options_;
  std::string members_key_;
  std::shared_ptr<RedisConnection> cmd_;
  std::shared_ptr<RedisConnection> sub_;
  boost::asio::steady_timer pulse_;
  bool stopping_ = false;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_CLUSTER_H_
