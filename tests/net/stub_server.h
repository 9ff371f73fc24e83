// A minimal HTTP/1.1 server on 127.0.0.1 for the client tests: one
// connection at a time, one request per connection, answers chosen by the
// test.
#ifndef TAVRIN_TESTS_NET_STUB_SERVER_H_
#define TAVRIN_TESTS_NET_STUB_SERVER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::net::testing {

struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lowercased
  std::string body;
};

// Raw response bytes for a status line, with the body and a Content-Length.
std::string http_response(int status, std::string_view reason, std::string_view body = {});

class StubServer {
 public:
  // Returns the raw response, or nothing to keep the connection open
  // without ever answering.
  using Handler = std::function<std::optional<std::string>(const Recorded&)>;

  // With hold_after_answer, the connection stays open after the answer has
  // been written instead of being closed (a server that has more to say).
  explicit StubServer(Handler handler, bool hold_after_answer = false);
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() const;
  // Connections accepted, whether or not a whole request arrived.
  int connections() const;

 private:
  void serve();

  Handler handler_;
  bool hold_after_answer_ = false;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
  std::vector<int> held_;
  int connections_ = 0;
  std::thread thread_;
};

// A port on 127.0.0.1 with nothing listening on it.
uint16_t closed_port();

// A blob store: PUT stores the body under the target when the X-Tavrin-Key
// header matches, GET serves it or answers 404.
struct BlobStore {
  explicit BlobStore(std::string key);
  std::string body_at(const std::string& target) const;
  void replace(const std::string& target, std::string body);

  std::string key;
  mutable std::mutex mu;
  std::map<std::string, std::string> blobs;
  StubServer server;
};

}  // namespace tavrin::net::testing

#endif  // TAVRIN_TESTS_NET_STUB_SERVER_H_
