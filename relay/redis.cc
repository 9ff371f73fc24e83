/*
 * Speaks the Redis protocol over a Boost.Asio TCP socket. redis_command encodes commands with
 * hiredis, RedisReader parses replies out of the byte stream, and RedisConnection runs a read
 * coroutine and a write coroutine around a shared queue. send appends an encoded command to queue_
 * and, unless the connection is a subscriber, its callback to waiting_. write_loop writes queued
 * commands in batches, and read_loop hands each reply either to the oldest waiting callback,
 * matching them by order, or to push_. open connects, sends AUTH, SELECT and PING, and only then
 * installs push_. close fails every waiting callback with null.
 */
#include "relay/redis.h"

#include <hiredis/hiredis.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "relay/log.h"

namespace tavrin::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Awaited operations then return their error code with their result instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 64 * 1024;

// Deep-copies the hiredis reply tree, recursing into arrays, so the hiredis object can be freed at
// once; nil and any other type become kNil with no data.
RedisValue convert(const redisReply* r) {
  RedisValue v;
  switch (r->type) {
    case REDIS_REPLY_STRING: v.type = RedisValue::Type::kString; break;
    case REDIS_REPLY_STATUS: v.type = RedisValue::Type::kStatus; break;
    case REDIS_REPLY_ERROR: v.type = RedisValue::Type::kError; break;
    case REDIS_REPLY_INTEGER: v.type = RedisValue::Type::kInteger; break;
    case REDIS_REPLY_ARRAY: v.type = RedisValue::Type::kArray; break;
    default: v.type = RedisValue::Type::kNil; break;
  }
  if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
      r->type == REDIS_REPLY_ERROR) {
    v.str.assign(r->str, r->len);
  } else if (r->type == REDIS_REPLY_INTEGER) {
    v.integer = r->integer;
  } else if (r->type == REDIS_REPLY_ARRAY) {
    v.elements.reserve(r->elements);
    for (size_t i = 0; i < r->elements; ++i) v.elements.push_back(convert(r->element[i]));
  }
  return v;
}

}  // namespace

// Each argument is passed with its length, so it may hold spaces, newlines or zero bytes. A
// formatting failure yields an empty string.
std::string redis_command(const std::vector<std::string_view>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* raw = nullptr;
  const int n = redisFormatCommandArgv(&raw, static_cast<int>(argv.size()), argv.data(),
                                       lens.data());
  if (n < 0 || raw == nullptr) return {};
  std::string out(raw, static_cast<size_t>(n));
  redisFreeCommand(raw);
  return out;
}

// reader_ is null if creation failed, and feed and next both check for that.
RedisReader::RedisReader() : reader_(redisReaderCreate()) {}
RedisReader::~RedisReader() { redisReaderFree(reader_); }

bool RedisReader::feed(std::string_view bytes) {
  return reader_ != nullptr && redisReaderFeed(reader_, bytes.data(), bytes.size()) == REDIS_OK;
}

// Three outcomes: an error, nullopt when the bytes fed so far hold no whole reply, or one reply.
// Callers loop until they get nullopt.
std::expected<std::optional<RedisValue>, std::string> RedisReader::next() {
  if (reader_ == nullptr) return std::unexpected("no reply parser");
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
    return std::unexpected(std::string("protocol error: ") + reader_->errstr);
  }
  if (raw == nullptr) return std::nullopt;
  auto* reply = static_cast<redisReply*>(raw);
  RedisValue v = convert(reply);
  freeReplyObject(reply);
  return v;
}

// wake_ serves only as a signal: write_loop waits on it with no deadline, and cancelling it wakes
// the writer.
RedisConnection::RedisConnection(tcp::socket socket, Push push)
    : socket_(std::move(socket)), wake_(socket_.get_executor()), push_(std::move(push)) {}

// Both loops hold shared_from_this, so the connection must already be owned by a shared_ptr here,
// and it stays alive while either loop runs.
void RedisConnection::start() {
  asio::co_spawn(socket_.get_executor(), read_loop(), report_crash("Redis reader"));
  asio::co_spawn(socket_.get_executor(), write_loop(), report_crash("Redis writer"));
}

asio::awaitable<std::expected<std::shared_ptr<RedisConnection>, std::string>>
RedisConnection::open(asio::any_io_executor ex, const RedisUrl& url,
                      std::chrono::milliseconds timeout, Push push) {
  using Result = std::expected<std::shared_ptr<RedisConnection>, std::string>;
  tcp::socket socket(ex);
  asio::steady_timer deadline(ex);
  bool expired = false;
  deadline.expires_after(timeout);

  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A literal address skips name resolution and its timeout.
  if (const auto address = asio::ip::make_address(url.host, ec); !ec) {
    endpoints.emplace_back(address, url.port);
  } else {
    tcp::resolver resolver(ex);
    deadline.async_wait([&](const boost::system::error_code& e) {
      if (!e) {
        expired = true;
        // The cancelled resolve then returns an error in rec, which ends the open.
        resolver.cancel();
      }
    });
    auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    deadline.cancel();
    if (rec) co_return Result(std::unexpected("cannot resolve " + url.host + ": " + rec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  // The full timeout is granted again for connecting, and call gets it once more, so an open can
  // last up to three timeouts.
  deadline.expires_after(timeout);
  deadline.async_wait([&](const boost::system::error_code& e) {
    if (!e) {
      expired = true;
      socket.close();
    }
  });
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTuple);
  deadline.cancel();
  // Closing the socket on expiry makes the connect fail, and expired tells that failure apart from
  // a real connect error.
  if (cec) co_return Result(std::unexpected(expired ? std::string("connect timed out") : cec.message()));
  // Failures to set these options are ignored.
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);

  // Without push, the set-up replies reach call's callbacks through waiting_.
  auto conn = std::make_shared<RedisConnection>(std::move(socket), nullptr);
  conn->start();
  std::vector<std::string> setup;
  if (!url.password.empty()) setup.push_back(redis_command({"AUTH", url.password}));
  if (url.db != 0) setup.push_back(redis_command({"SELECT", std::to_string(url.db)}));
  setup.push_back(redis_command({"PING"}));
  // The set-up commands are pipelined in one call; a closed connection or a timeout gives nullopt
  // here.
  const auto replies = co_await conn->call(std::move(setup), timeout);
  if (!replies) {
    conn->close();
    co_return Result(std::unexpected("no answer to PING"));
  }
  // An error reply, such as a rejected AUTH, fails the whole open.
  for (const RedisValue& v : *replies) {
    if (v.is_error()) {
      conn->close();
      co_return Result(std::unexpected("refused: " + v.str));
    }
  }
  // Only now a subscriber: the set-up replies above went to their callers.
  conn->push_ = std::move(push);
  co_return Result(std::move(conn));
}

void RedisConnection::send(std::string command, Callback done) {
  // After close, the callback is called with null straight away, inside send.
  if (!open_) {
    if (done) done(nullptr);
    return;
  }
  const bool was_empty = queue_.empty();
  queued_bytes_ += command.size();
  queue_.push_back(std::move(command));
  // A subscriber's replies all go to its push handler.
  if (!push_) waiting_.push_back(std::move(done));
  // Only a push into an empty queue needs to wake the writer. A cancel while it is mid-write does
  // nothing, and it finds the new commands when it loops back.
  if (was_empty) wake_.cancel();
}

asio::awaitable<std::optional<std::vector<RedisValue>>> RedisConnection::call(
    std::vector<std::string> commands, std::chrono::milliseconds timeout) {
  struct State {
    // Shared between the coroutine and the callbacks, so it lives as long as whichever of them
    // finishes last.
    explicit State(asio::any_io_executor ex, size_t n) : timer(ex), out(n), left(n) {}
    asio::steady_timer timer;
    std::vector<RedisValue> out;
    size_t left;
    bool failed = false;
  };
  auto self = shared_from_this();
  auto st = std::make_shared<State>(socket_.get_executor(), commands.size());
  st->timer.expires_after(timeout);
  for (size_t i = 0; i < commands.size(); ++i) {
    // Each reply lands at its command's index; a null reply means the connection closed, and it
    // marks the call failed.
    send(std::move(commands[i]), [st, i](const RedisValue* v) {
      if (v == nullptr) {
        st->failed = true;
      } else {
        st->out[i] = *v;
        --st->left;
      }
      if (st->failed || st->left == 0) st->timer.cancel();
    });
  }
  // If the callbacks already ran inside send, because the connection was closed, there is nothing
  // to wait for. The last reply or a failure cancels the timer, and expiry leaves replies missing.
  if (!st->failed && st->left > 0) co_await st->timer.async_wait(kTuple);
  if (st->failed) co_return std::nullopt;
  if (st->left > 0) {
    // A timeout closes the whole connection, which also fails every other caller still waiting.
    close("no reply within " + std::to_string(timeout.count()) + " ms");
    co_return std::nullopt;
  }
  co_return std::move(st->out);
}

asio::awaitable<void> RedisConnection::read_loop() {
  auto self = shared_from_this();
  std::string buf(kReadChunk, '\0');
  while (open_) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kTuple);
    if (ec) {
      close(ec == asio::error::eof ? std::string("closed by the server") : ec.message());
      co_return;
    }
    if (!reader_.feed(std::string_view(buf.data(), n))) {
      close("reply parser failed");
      co_return;
    }
    // One read may hold several replies or only part of one, so every complete reply is drained
    // before the next read.
    for (;;) {
      auto reply = reader_.next();
      if (!reply) {
        close(reply.error());
        co_return;
      }
      if (!*reply) break;
      if (push_) {
        push_(**reply);
      } else if (!waiting_.empty()) {
        Callback done = std::move(waiting_.front());
        waiting_.pop_front();
        if (done) done(&**reply);
      }
      // A callback or the push handler may have closed the connection, so the loop stops before it
      // handles any more replies.
      if (!open_) co_return;
    }
  }
}

asio::awaitable<void> RedisConnection::write_loop() {
  auto self = shared_from_this();
  std::vector<std::string> batch;
  std::vector<asio::const_buffer> buffers;
  while (open_) {
    if (queue_.empty()) {
      // The wait has no deadline and ends only when send or close cancels it; the loop then checks
      // the queue and open_ again.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    // Swapping takes the whole queue, and new sends fill a fresh queue_. The buffers point into
    // batch, which stays unchanged until the write ends.
    batch.swap(queue_);
    buffers.clear();
    for (const std::string& c : batch) buffers.push_back(asio::buffer(c));
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    // The subtraction stops at zero, since close may reset the count while a write is in flight.
    queued_bytes_ -= n <= queued_bytes_ ? n : queued_bytes_;
    batch.clear();
    if (ec) {
      close(ec.message());
      co_return;
    }
  }
}

void RedisConnection::close(const std::string& why) {
  // close runs its teardown only once; later calls return at once.
  if (!open_) return;
  open_ = false;
  boost::system::error_code ignored;
  // Closing the socket ends the pending read with an error, and cancelling wake_ ends the writer's
  // wait.
  socket_.close(ignored);
  wake_.cancel();
  queue_.clear();
  queued_bytes_ = 0;
  std::deque<Callback> failed;
  // The list is swapped out before the callbacks run, so a callback that sends again gets null
  // from send at once instead of changing the list being walked.
  failed.swap(waiting_);
  for (Callback& done : failed) {
    if (done) done(nullptr);
  }
  // Moving the handler out means it runs at most once.
  if (auto f = std::move(on_close_)) f(why);
}

}  // namespace tavrin::relay
