/*
 * Runs a loopback HTTP/1.1 server on one background thread. serve accepts a connection,
 * read_request parses one request from it, the request is recorded under mu_ and passed to the
 * handler, and the answer is written back before the connection is closed. If the handler gives no
 * answer, or hold_after_answer is set, the socket is kept in held_ until the destructor closes it.
 * BlobStore's handler keeps PUT bodies by target and serves them to any other method.
 */
#include "tests/net/stub_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace tavrin::net::testing {

namespace {

// A closed connection (0) and a read error (-1) both give false, so callers treat them alike as an
// incomplete request.
bool read_more(int fd, std::string& buf) {
  char chunk[65536];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<size_t>(n));
  return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE; the loop covers
// partial sends, and a failed send drops the rest silently.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Example: "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" gives method "GET", target "/a", headers {"host":
// "x"} and an empty body.
std::optional<Recorded> read_request(int fd) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more(fd, buf)) return std::nullopt;
  }
  Recorded r;
  std::string_view head(buf.data(), end);
  size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Each pass drops the previous line and its CRLF; the last header line has no CRLF inside head,
  // so find gives npos and the loop ends after it. A repeated header keeps its last value.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers[name] = value;
  }
  const size_t length =
      r.headers.contains("content-length") ? std::stoul(r.headers["content-length"]) : 0;
  // The first read may already hold part or all of the body after the 4-byte blank line; any bytes
  // past Content-Length stay in the body.
  r.body = buf.substr(end + 4);
  while (r.body.size() < length) {
    if (!read_more(fd, r.body)) return std::nullopt;
  }
  return r;
}

}  // namespace

std::string http_response(int status, std::string_view reason, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

StubServer::StubServer(Handler handler, bool hold_after_answer)
    : handler_(std::move(handler)), hold_after_answer_(hold_after_answer) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zeroed sin_port asks the kernel for a free port, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, so serve sees every field already set.
  thread_ = std::thread([this] { serve(); });
}

StubServer::~StubServer() {
  // Wakes the blocked accept() on Linux.
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
  // held_ is read without the lock because the serving thread has already been joined.
  for (int fd : held_) ::close(fd);
}

std::vector<Recorded> StubServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int StubServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void StubServer::serve() {
  for (;;) {
    // Fails once the destructor shuts the listening socket down, which ends the loop.
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    auto req = read_request(fd);
    if (!req) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
    }
    auto answer = handler_(*req);
    if (!answer) {
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      continue;
    }
    write_all(fd, *answer);
    if (hold_after_answer_) {
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      continue;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Kept bound but never listening, so the port cannot be taken by anyone
  // else and connections to it are refused.
  return ntohs(addr.sin_port);
}

// key, mu and blobs are declared before server, so they exist before its thread starts and outlive
// its join.
BlobStore::BlobStore(std::string k)
    : key(std::move(k)), server([this](const Recorded& r) -> std::optional<std::string> {
        std::lock_guard lock(mu);
        if (r.method == "PUT") {
          auto it = r.headers.find("x-tavrin-key");
          if (it == r.headers.end() || it->second != key) return http_response(403, "Forbidden");
          blobs[r.target] = r.body;
          return http_response(201, "Created");
        }
        auto it = blobs.find(r.target);
        if (it == blobs.end()) return http_response(404, "Not Found", "no such blob");
        return http_response(200, "OK", it->second);
      }) {}

std::string BlobStore::body_at(const std::string& target) const {
  std::lock_guard lock(mu);
  auto it = blobs.find(target);
  return it == blobs.end() ? std::string() : it->second;
}

void BlobStore::replace(const std::string& target, std::string body) {
  std::lock_guard lock(mu);
  blobs[target] = std::move(body);
}

}  // namespace tavrin::net::testing
