#include "net/stream.h"

#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tavrin::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

AnyStream::AnyStream(TcpStream plain) : plain_(std::move(plain)) {
  read_buffers_.reserve(kMaxBuffers);
  write_buffers_.reserve(kMaxBuffers);
}

AnyStream::AnyStream(TlsStream tls) : tls_(std::move(tls)) {
  read_buffers_.reserve(kMaxBuffers);
  write_buffers_.reserve(kMaxBuffers);
}

AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

// Beast posts completions to the handler's executor with a promise not to
// run them at once, which the type-erased handler's executor cannot give in
// this Boost. Every handler here runs on the connection's executor (the
// coroutine that owns the connection was spawned on it, a strand where the
// runtime has several threads), so the handlers are bound to that.
void AnyStream::start_read(IoHandler handler) {
  const View<asio::mutable_buffer> view{read_buffers_.data(),
                                        read_buffers_.data() + read_buffers_.size()};
  if (tls_) {
    tls_->async_read_some(view, asio::bind_executor(get_executor(), std::move(handler)));
  } else {
    plain_->async_read_some(view, asio::bind_executor(get_executor(), std::move(handler)));
  }
}

void AnyStream::start_write(IoHandler handler) {
  const View<asio::const_buffer> view{write_buffers_.data(),
                                      write_buffers_.data() + write_buffers_.size()};
  if (tls_) {
    tls_->async_write_some(view, asio::bind_executor(get_executor(), std::move(handler)));
  } else {
    plain_->async_write_some(view, asio::bind_executor(get_executor(), std::move(handler)));
  }
}

void AnyStream::teardown(beast::role_type role, beast::error_code& ec) {
  if (!tls_) {
    beast::websocket::teardown(role, plain_->socket(), ec);
    return;
  }
  tls_->shutdown(ec);
  beast::error_code tcp_ec;
  beast::websocket::teardown(role, tls_->next_layer().socket(), tcp_ec);
  if (!ec) ec = tcp_ec;
}

namespace {

// The TLS shutdown, then the TCP teardown; the shutdown's error is the one
// reported when both fail. Beast's own teardown of an ssl_stream cannot be
// used under clang: the class befriends one declaration and the header
// defines another with a default argument, which clang takes for two
// templates, so the call is ambiguous. Its two steps are written out here.
struct TlsTeardown {
  beast::role_type role;
  TlsStream& tls;
  int step = 0;
  beast::error_code shutdown_ec;

  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}) {
    switch (step++) {
      case 0:
        tls.async_shutdown(std::move(self));
        return;
      case 1:
        shutdown_ec = ec;
        beast::websocket::async_teardown(role, tls.next_layer().socket(), std::move(self));
        return;
      default:
        self.complete(shutdown_ec ? shutdown_ec : ec);
    }
  }
};

}  // namespace

void AnyStream::start_teardown(beast::role_type role, EndHandler handler) {
  // Bound for the reason given at start_read.
  auto bound = asio::bind_executor(get_executor(), std::move(handler));
  if (!tls_) {
    beast::websocket::async_teardown(role, plain_->socket(), std::move(bound));
    return;
  }
  asio::async_compose<decltype(bound), void(beast::error_code)>(TlsTeardown{role, *tls_, 0, {}},
                                                                bound, *tls_);
}

void teardown(beast::role_type role, AnyStream& stream, beast::error_code& ec) {
  stream.teardown(role, ec);
}

}  // namespace tavrin::net
