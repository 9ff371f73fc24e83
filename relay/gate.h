// The layer between a member's WebSocket stream and its connection, so that
// one writer can put many frames on the connection in one gather write, and
// the reader can take many frames from the connection in one read.
//
// Reads: Beast asks for a few kilobytes at a time (its own buffer holds
// 4096 bytes), so a sender's burst would cost several system calls per
// frame and end each frame's processing with a return to the event loop.
// The gate reads as much as the connection has into a buffer of its own and
// serves Beast from memory. Before it goes back to the connection, which may
// mean waiting for the peer, it runs its before-read hook: the reader uses
// it to wake the writers of everything queued from what was in memory, so
// the frames of one read leave together and never wait for the next.
//
// Beast writes on its own: the handshake response, keep-alive pings, pongs
// and the close handshake. Bytes of two writers must never interleave, so
// once the member's writer runs, the gate takes Beast's writes into a queue
// that the writer sends between its own frames, and tells Beast they were
// written. A closing handshake's teardown waits until the writer has sent
// what is queued, so the close frame still goes out before the connection
// ends.
#ifndef TAVRIN_RELAY_GATE_H_
#define TAVRIN_RELAY_GATE_H_

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/stream.h"

namespace tavrin::relay {

template <class Next>
class Gate {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  explicit Gate(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // From now on Beast's writes go to `queue`, and `wake` tells the writer.
  void divert(std::deque<std::string>* queue, std::function<void()> wake) {
    queue_ = queue;
    wake_ = std::move(wake);
  }
  // The writer calls this whenever the queue is empty.
  void drained() {
    if (auto f = std::exchange(on_drained_, nullptr)) f();
  }
  // The writer is gone (the connection broke): Beast writes directly again,
  // which fails on the broken connection as it should, and nothing waits for
  // a drain that cannot come.
  void stop() {
    queue_ = nullptr;
    drained();
  }

  // Runs before every read from the connection, and before the teardown.
  void before_read(std::function<void()> f) { before_read_ = std::move(f); }
  // Bytes read from the connection that Beast has not taken yet.
  std::size_t buffered() const { return end_ - begin_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        ReadOp<Buffers>{*this, buffers}, token, next_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bs) {
          if (queue_ == nullptr) {
            next_.async_write_some(bs, std::move(handler));
            return;
          }
          std::string bytes(boost::asio::buffer_size(bs), '\0');
          boost::asio::buffer_copy(boost::asio::buffer(bytes), bs);
          const std::size_t n = bytes.size();
          queue_->push_back(std::move(bytes));
          if (wake_) wake_();
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(ex, [h = std::move(handler), n]() mutable {
            h(boost::beast::error_code{}, n);
          });
        },
        token, buffers);
  }

  // Runs `then` once what Beast queued has been written (at once when
  // nothing waits).
  void after_drain(std::function<void()> then) {
    if (queue_ == nullptr || queue_->empty()) {
      then();
      return;
    }
    on_drained_ = std::move(then);
  }

  void run_before_read() {
    if (before_read_) before_read_();
  }

 private:
  // The read buffer starts small, as most members send a frame or two per
  // beat, and doubles whenever one read fills it, up to the most that is
  // worth taking in one go from a sender that keeps it full.
  static constexpr std::size_t kFirstRead = 16 * 1024;
  static constexpr std::size_t kMostRead = 256 * 1024;

  // Serves one of Beast's reads from the buffer, filling it from the
  // connection first when it is empty. Completes through the executor,
  // never inside the call that starts it, even when the bytes are at hand.
  template <class Buffers>
  struct ReadOp {
    Gate& gate;
    Buffers buffers;
    int step = 0;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      switch (step++) {
        case 0:
          if (gate.buffered() > 0 || boost::asio::buffer_size(buffers) == 0) {
            boost::asio::post(gate.get_executor(), boost::beast::bind_front_handler(
                                                       std::move(self), boost::beast::error_code{}, 0));
            return;
          }
          gate.run_before_read();
          if (gate.ahead_.empty()) gate.ahead_.resize(kFirstRead);
          gate.begin_ = gate.end_ = 0;
          gate.next_.async_read_some(boost::asio::buffer(gate.ahead_), std::move(self));
          return;
        default:
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          if (n > 0) {
            gate.end_ = n;
            if (n == gate.ahead_.size() && n < kMostRead) gate.grow_ = true;
          }
          const std::size_t copied = boost::asio::buffer_copy(
              buffers, boost::asio::buffer(gate.ahead_.data() + gate.begin_, gate.buffered()));
          gate.begin_ += copied;
          // Grown only once the bytes are out of the buffer, so none move.
          if (gate.grow_ && gate.buffered() == 0) {
            gate.grow_ = false;
            gate.ahead_.assign(std::min(kMostRead, gate.ahead_.size() * 2), '\0');
          }
          self.complete(ec, copied);
      }
    }
  };

  Next next_;
  std::vector<char> ahead_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool grow_ = false;
  std::function<void()> before_read_;
  std::deque<std::string>* queue_ = nullptr;
  std::function<void()> wake_;
  std::function<void()> on_drained_;
};

// Tearing down the layer under a gate: the connection's own teardown
// (net/stream.h), once what Beast queued has been written.
template <class Next>
void teardown(boost::beast::role_type role, Gate<Next>& gate, boost::beast::error_code& ec) {
  net::teardown(role, gate.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, Gate<Next>& gate, Handler&& handler) {
  // std::function wants a copyable callable; the handler is move-only.
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  gate.run_before_read();
  gate.after_drain([role, &gate, held] {
    net::async_teardown(role, gate.next_layer(), std::move(*held));
  });
}

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_GATE_H_
