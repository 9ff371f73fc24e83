// A Redis client on the relay's own event loop. hiredis formats the commands
// and parses the replies; the socket, the timeouts and the reconnecting are
// Asio's, so Redis costs no second event loop and no thread.
//
// Wire form (RESP2, as hiredis writes and reads it): a command is an array of
// bulk strings, "*<argc>\r\n" then "$<len>\r\n<bytes>\r\n" per argument, so
// room names and frames travel as they are, whatever bytes they hold. Replies
// come back in the order the commands were sent; a connection that has
// subscribed to channels receives, instead, arrays of the form
// ["message", channel, payload] and the confirmations of its (un)subscriptions.
#ifndef TAVRIN_RELAY_REDIS_H_
#define TAVRIN_RELAY_REDIS_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/config.h"

struct redisReader;

namespace tavrin::relay {

struct RedisValue {
  enum class Type { kNil, kInteger, kString, kStatus, kError, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;  // kString, kStatus, kError
  std::vector<RedisValue> elements;

  bool is_error() const { return type == Type::kError; }
};

// One command in wire form.
std::string redis_command(const std::vector<std::string_view>& args);

// Turns a byte stream from Redis into replies.
class RedisReader {
 public:
  RedisReader();
  ~RedisReader();
  RedisReader(const RedisReader&) = delete;
  RedisReader& operator=(const RedisReader&) = delete;

  // False when the stream is not valid RESP: the connection is then useless.
  bool feed(std::string_view bytes);
  // The next whole reply, nothing while more bytes are needed, an error for a
  // protocol fault.
  std::expected<std::optional<RedisValue>, std::string> next();

 private:
  redisReader* reader_;
};

// One TCP connection to Redis. Commands are queued and written together in
// one write; each reply goes to the callback of its command (in order), or,
// on a subscribed connection, every reply goes to the push handler. When the
// connection fails every callback still waiting gets nullptr and the close
// handler runs once.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  using Callback = std::function<void(const RedisValue*)>;
  using Push = std::function<void(const RedisValue&)>;

  // Connects, authenticates and selects the database, all within `timeout`.
  // With a push handler the connection is meant for SUBSCRIBE: every reply
  // goes to the handler.
  static boost::asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>> open(
      boost::asio::any_io_executor ex, const RedisUrl& url, std::chrono::milliseconds timeout,
      Push push = nullptr);

  RedisConnection(boost::asio::ip::tcp::socket socket, Push push);

  // Queues a command; `done` (may be empty) gets its reply, or nullptr when
  // the connection fails first. Nothing is queued on a closed connection:
  // `done` then gets nullptr at once.
  void send(std::string command, Callback done = nullptr);

  // Sends the commands and waits for all their replies, at most `timeout`:
  // nothing when the connection failed or the time ran out (the connection
  // is then closed: its replies would come out of step).
  boost::asio::awaitable<std::optional<std::vector<RedisValue>>> call(
      std::vector<std::string> commands, std::chrono::milliseconds timeout);

  // Bytes queued and not yet written: what a caller checks before adding
  // traffic that may be dropped.
  size_t backlog() const { return queued_bytes_; }
  bool is_open() const { return open_; }
  // Runs once, when the connection fails or is closed.
  void on_close(std::function<void(const std::string& why)> f) { on_close_ = std::move(f); }
  void close(const std::string& why = "closed");

 private:
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  void start();

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer wake_;
  Push push_;
  RedisReader reader_;
  std::vector<std::string> queue_;
  std::deque<Callback> waiting_;
  size_t queued_bytes_ = 0;
  bool open_ = true;
  std::function<void(const std::string&)> on_close_;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_REDIS_H_
