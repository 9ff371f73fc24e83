// A TCP connection, plain or TLS, as one type.
//
// Beast's HTTP and WebSocket code is a tower of templates over the stream
// type. With the plain and the TLS stream as two types, every request loop,
// parser, serializer and WebSocket session above them was compiled twice,
// which made the network code most of the build's time. Over this one type
// it is compiled once. The type erasure sits at the bottom, where it costs
// least: each read and write hands its buffers and a type-erased handler to
// one of two functions compiled once in stream.cc, which pass them to the
// plain or the TLS stream. That costs one recycled allocation per read or
// write, next to a system call.
//
// Buffer sequences are copied into the stream (at most 64 buffers, as many
// as one system call takes; a longer sequence is a short read or write,
// which every caller of *_some handles), so at most one read and one write
// may be in progress at a time, as for any Asio stream.
#ifndef TAVRIN_NET_STREAM_H_
#define TAVRIN_NET_STREAM_H_

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace tavrin::net {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using EndHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

  explicit AnyStream(TcpStream plain);
  explicit AnyStream(TlsStream tls);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) = delete;
  ~AnyStream();

  executor_type get_executor() noexcept { return tcp().get_executor(); }
  // The TCP stream, under the TLS layer when there is one. Named so that
  // beast::get_lowest_layer finds it: time limits and closing act there.
  TcpStream& next_layer() noexcept { return tcp(); }
  TcpStream& tcp() noexcept { return tls_ ? tls_->next_layer() : *plain_; }
  // Null for a plain connection.
  TlsStream* tls() noexcept { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bs) {
          read_buffers_.clear();
          for (auto it = boost::asio::buffer_sequence_begin(bs);
               it != boost::asio::buffer_sequence_end(bs) && read_buffers_.size() < kMaxBuffers;
               ++it) {
            read_buffers_.emplace_back(*it);
          }
          start_read(IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bs) {
          write_buffers_.clear();
          for (auto it = boost::asio::buffer_sequence_begin(bs);
               it != boost::asio::buffer_sequence_end(bs) && write_buffers_.size() < kMaxBuffers;
               ++it) {
            write_buffers_.emplace_back(*it);
          }
          start_write(IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // The end of a WebSocket session's connection (see teardown below).
  void teardown(boost::beast::role_type role, boost::beast::error_code& ec);
  void start_teardown(boost::beast::role_type role, EndHandler handler);

 private:
  static constexpr std::size_t kMaxBuffers = 64;

  // A view of the copied buffers, cheap to copy into the operation.
  template <class Buffer>
  struct View {
    const Buffer* first;
    const Buffer* last;
    const Buffer* begin() const { return first; }
    const Buffer* end() const { return last; }
  };

  void start_read(IoHandler handler);
  void start_write(IoHandler handler);

  std::optional<TcpStream> plain_;
  std::optional<TlsStream> tls_;
  std::vector<boost::asio::mutable_buffer> read_buffers_;
  std::vector<boost::asio::const_buffer> write_buffers_;
};

// What Beast's WebSocket stream calls, found by argument type, when a
// session ends: for TLS the TLS shutdown, then, as for a plain connection,
// the TCP teardown (shut the sending side, read to the end, close).
void teardown(boost::beast::role_type role, AnyStream& stream, boost::beast::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, AnyStream& stream, Handler&& handler) {
  stream.start_teardown(role, AnyStream::EndHandler(std::forward<Handler>(handler)));
}

}  // namespace tavrin::net

#endif  // TAVRIN_NET_STREAM_H_
