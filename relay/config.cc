/*
 * Turns the relay's command line into a Config. flag_table maps each flag that takes a value to a
 * setter closure bound to one field of the Invocation's config. read_flags walks the arguments,
 * splits off or fetches each value and runs the matching setter. parse_args then checks the flags
 * that depend on each other, unless --help or --version ended the reading. Every failure is a
 * one-line message that names the flag and quotes the text it got.
 */
#include "relay/config.h"

#include <boost/url/parse.hpp>
// Boost.URL's sources are compiled once, in core/url.cc.
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "core/text.h"

#include "relay/log.h"

namespace tavrin::relay {
namespace {

// Parses an unsigned decimal of type T that is at least min, via parse_decimal; T's own maximum is
// the upper bound.
template <class T>
std::expected<T, std::string> parse_count(std::string_view flag, std::string_view text, T min) {
  const std::optional<uint64_t> n = parse_decimal(text);
  // The cast happens only when the number fits, so for uint16_t the text "70000" is rejected
  // rather than wrapping to 4464; T{} is just a placeholder for the failing branch.
  const T v = n && *n <= std::numeric_limits<T>::max() ? static_cast<T>(*n) : T{};
  if (!n || *n > std::numeric_limits<T>::max() || v < min) {
    // Name the upper end too where the type sets one a user can hit.
    std::string range = "of at least " + std::to_string(min);
    // For a uint16_t port the message reads "from 0 to 65535"; for 64-bit types it only gives the
    // minimum.
    if constexpr (sizeof(T) < sizeof(uint64_t)) {
      range = "from " + std::to_string(min) + " to " +
              std::to_string(std::numeric_limits<T>::max());
    }
    return std::unexpected(std::string(flag) + " wants an integer " + range + ", got \"" +
                           std::string(text) + "\"");
  }
  return v;
}

// Accepts fractional seconds: "1.5" becomes 1500 ms. The whole text must parse, and NaN, infinity,
// zero, negatives and anything above a day are refused.
std::expected<std::chrono::milliseconds, std::string> parse_seconds(std::string_view flag,
                                                                    std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(v) || v <= 0 ||
      v > 86400.0) {
    return std::unexpected(std::string(flag) + " wants seconds between 0 and 86400, got \"" +
                           std::string(text) + "\"");
  }
  // Rounds to the nearest millisecond but never below 1, so "0.0001" (0.1 ms) gives 1 ms instead
  // of a zero duration.
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(v * 1000.0)));
}

// HOST:PORT with an IPv6 host in brackets; the port may be 0 (any free port).
std::expected<void, std::string> parse_listen(std::string_view text, Config& c) {
  // The last colon separates the port, so the colons of an IPv6 host stay in the host:
  // "[::1]:8787" gives host "::1" and port 8787. A leading colon, as in ":8787", is refused for
  // having no host.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected("--listen wants HOST:PORT, got \"" + std::string(text) + "\"");
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The minimum is 0 here, unlike the other counts, because port 0 asks for any free port.
  auto port = parse_count<uint16_t>("--listen port", text.substr(colon + 1), 0);
  if (!port) return std::unexpected(port.error());
  // Only the exact name "localhost" is rewritten; any other host text is kept as given.
  c.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  c.port = *port;
  return {};
}

}  // namespace

// A host with a colon is an IPv6 address and gets brackets back, so the port stays readable:
// "::1", 6379, db 0 gives "[::1]:6379/0". The password is never part of it.
std::string RedisUrl::display() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + std::to_string(db);
}

std::expected<RedisUrl, std::string> parse_redis_url(std::string_view text) {
  const auto bad = [&](const std::string& why) {
    return std::unexpected("--redis wants redis://HOST[:PORT][/DB], " + why);
  };
  // The scheme must be exactly "redis"; any other scheme, or text that is not a URI, gets the same
  // message quoting the input.
  const auto url = boost::urls::parse_uri(text);
  if (!url || url->scheme() != "redis") return bad("got \"" + std::string(text) + "\"");
  RedisUrl out;
  if (url->host_type() == boost::urls::host_type::ipv6) {
    // The IPv6 address is stored without brackets; display adds them again.
    out.host = url->host_ipv6_address().to_string();
  } else {
    out.host = url->host();
  }
  if (out.host.empty()) return bad("the host is missing");
  // Without a port the RedisUrl default of 6379 stays.
  if (url->has_port()) {
    const std::optional<uint16_t> port = parse_port(url->port());
    if (!port) return bad("the port must be 1 to 65535");
    out.port = *port;
  }
  if (url->has_password()) out.password = url->password();
  // An empty path or a lone "/" leaves db at 0; "/3" selects database 3 once the slash is removed.
  std::string_view path = url->encoded_path();
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    const std::optional<uint64_t> db = parse_decimal(path);
    if (!db || *db > 15'000) return bad("the database is a number");
    out.db = static_cast<unsigned>(*db);
  }
  return out;
}

// Checked byte by byte against ASCII ranges, so any non-ASCII byte makes the id invalid. The
// length limit counts bytes.
bool valid_relay_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The defaults in this text are written out by hand rather than read from Config, so a changed
// default must be changed in both places.
std::string usage() {
  return R"(usage: tavrin-relay [options]

The relay and blob store that tavrin_swarm replicas meet on. One port serves
the WebSocket rooms at /ws, the blob store at /blobs/<sha256>, /healthz,
/metrics and, when TAVRIN_RELAY_ADMIN_TOKEN is set, the admin API at /admin.

options:
  --listen HOST:PORT         address to serve on (default 127.0.0.1:8787; port 0
                             picks a free port, printed at start-up)
  --data-dir DIR             where blobs are stored (default ./tavrin-relay-data)
  --api-keys-file FILE       accepted API keys, one a line; without it the relay
                             is open to every client
  --tls-cert FILE            PEM certificate chain; serve TLS (wss, https)
  --tls-key FILE             PEM private key for --tls-cert
  --max-connections N        open TCP connections (default 4096)
  --max-rooms N              rooms held at once (default 1024)
  --max-members N            members of one room (default 2048)
  --max-connections-per-address N
                             open connections from one address (default 1280)
  --max-rooms-per-client N   rooms one client (an address, or an API key when
                             keys are checked) holds seats in (default 64)
  --max-members-per-client N seats one client holds, all rooms (default 1280)
  --max-notices-per-client N notice records one client started that are kept
                             (default 16384)
  --max-event-streams N      admin event streams open at once; a new one closes
                             the oldest (default 16)
  --handshake-timeout SEC    time to send the HTTP request, finish the TLS and
                             WebSocket handshakes and the hello (default 10)
  --idle-timeout SEC         a silent connection is pinged, then closed after
                             this long (default 60)
  --max-blob-bytes N         largest blob a PUT may store (default 67108864)
  --blob-quota-bytes N       bytes one client (an address, or an API key when
                             keys are checked) may keep stored, each blob
                             counted as at least 4096 (default 4294967296)
  --blob-retention SEC       remove blobs neither uploaded nor read for this
                             long (default: never; an offloaded value's only
                             copy may be there)
  --send-queue-frames N      frames queued for one slow member before the oldest
                             are dropped (default 512)
  --send-queue-bytes N       bytes queued for one member, likewise (default 1048576)
  --redis URL                share rooms with the other relays on this Redis,
                             redis://HOST[:PORT][/DB]; a password for AUTH is
                             taken from TAVRIN_RELAY_REDIS_PASSWORD (or from
                             redis://:PASSWORD@HOST, which other users can see)
  --relay-id NAME            this relay's name in the cluster: letters, digits,
                             ".", "_", "-", up to 64 (default: random at start)
  --cluster-expiry SEC       a relay that stops refreshing its members in Redis
                             leaves the cluster view after this long (default 10)
  --room-grace SEC           a room without members leaves the admin listing
                             after this long, unless it holds open escalations
                             (default 60)
  --log-format FORMAT        "text" (default): a time and a message a line;
                             "json": one JSON object a line, for log shippers
  --help                     print this text and exit
  --version                  print the version and exit

environment:
  TAVRIN_RELAY_ADMIN_TOKEN   enables /admin for "Authorization: Bearer <token>"
  TAVRIN_RELAY_REDIS_PASSWORD  password for the Redis of --redis
)";
}

namespace {

// One flag's action on the configuration: parse its value and store it.
using Setter = std::function<std::expected<void, std::string>(std::string_view)>;
using Flags = std::map<std::string_view, Setter>;

Setter count(size_t& field, std::string_view flag) {
  // The closure holds a reference to the field, so the Config must outlive the setter. The minimum
  // of 1 rejects a zero limit.
  return [&field, flag](std::string_view v) -> std::expected<void, std::string> {
    auto n = parse_count<size_t>(flag, v, 1);
    if (!n) return std::unexpected(n.error());
    field = *n;
    return {};
  };
}

// A 64-bit count handed to `set`.
Setter count64(std::string_view flag, std::function<void(uint64_t)> set) {
  // The callback lets a 64-bit count land in fields of other types, such as blob_retention in
  // seconds. Because the minimum is 1, "never" (0) for --blob-retention comes only from leaving
  // the flag out.
  return [flag, set](std::string_view v) -> std::expected<void, std::string> {
    auto n = parse_count<uint64_t>(flag, v, 1);
    if (!n) return std::unexpected(n.error());
    set(*n);
    return {};
  };
}

Setter seconds(std::chrono::milliseconds& field, std::string_view flag) {
  return [&field, flag](std::string_view v) -> std::expected<void, std::string> {
    auto d = parse_seconds(flag, v);
    if (!d) return std::unexpected(d.error());
    field = *d;
    return {};
  };
}

Setter text(std::string& field) {
  // An empty value is accepted here; for --data-dir it is refused later by check_together.
  return [&field](std::string_view v) -> std::expected<void, std::string> {
    field = std::string(v);
    return {};
  };
}

Setter redis(Config& c) {
  // Giving --redis also turns cluster mode on. A repeated flag overwrites the earlier URL.
  return [&c](std::string_view v) -> std::expected<void, std::string> {
    auto url = parse_redis_url(v);
    if (!url) return std::unexpected(url.error());
    c.redis = std::move(*url);
    c.cluster = true;
    return {};
  };
}

Setter relay_id(Config& c) {
  return [&c](std::string_view v) -> std::expected<void, std::string> {
    if (!valid_relay_id(v)) {
      return std::unexpected("--relay-id wants 1 to 64 letters, digits, \".\", \"_\" or \"-\", got " +
                             json_quoted(v));
    }
    c.relay_id = std::string(v);
    return {};
  };
}

Setter log_format(Config& c) {
  return [&c](std::string_view v) -> std::expected<void, std::string> {
    // The comparison is case-sensitive: "JSON" is refused.
    if (v == "text") {
      c.log_format = LogFormat::kText;
    } else if (v == "json") {
      c.log_format = LogFormat::kJson;
    } else {
      return std::unexpected("--log-format wants \"text\" or \"json\", got " + json_quoted(v));
    }
    return {};
  };
}

// Every flag that takes a value, writing into `c`.
Flags flag_table(Config& c) {
  // The keys are string literals, so the string_view keys stay valid. The setters refer to c, so
  // the table must not outlive it; parse_args keeps it alive only for the call to read_flags.
  return {
      {"--listen", [&c](std::string_view v) { return parse_listen(v, c); }},
      {"--data-dir", text(c.data_dir)},
      {"--api-keys-file", text(c.api_keys_file)},
      {"--tls-cert", text(c.tls_cert)},
      {"--tls-key", text(c.tls_key)},
      {"--max-connections", count(c.max_connections, "--max-connections")},
      {"--max-rooms", count(c.max_rooms, "--max-rooms")},
      {"--max-members", count(c.max_members, "--max-members")},
      {"--max-connections-per-address",
       count(c.share.connections, "--max-connections-per-address")},
      {"--max-rooms-per-client", count(c.share.rooms, "--max-rooms-per-client")},
      {"--max-members-per-client", count(c.share.members, "--max-members-per-client")},
      {"--max-notices-per-client", count(c.share.notices, "--max-notices-per-client")},
      {"--max-event-streams", count(c.max_event_streams, "--max-event-streams")},
      {"--handshake-timeout", seconds(c.handshake_timeout, "--handshake-timeout")},
      {"--idle-timeout", seconds(c.idle_timeout, "--idle-timeout")},
      {"--max-blob-bytes", count64("--max-blob-bytes", [&c](uint64_t n) { c.max_blob_bytes = n; })},
      {"--blob-quota-bytes",
       count64("--blob-quota-bytes", [&c](uint64_t n) { c.blob_quota_bytes = n; })},
      {"--blob-retention", count64("--blob-retention",
                                   [&c](uint64_t n) { c.blob_retention = std::chrono::seconds(n); })},
      {"--redis", redis(c)},
      {"--relay-id", relay_id(c)},
      {"--room-grace", seconds(c.room_grace, "--room-grace")},
      {"--log-format", log_format(c)},
      {"--cluster-expiry", seconds(c.cluster_expiry, "--cluster-expiry")},
      {"--send-queue-frames", count(c.send_queue_frames, "--send-queue-frames")},
      {"--send-queue-bytes", count(c.send_queue_bytes, "--send-queue-bytes")},
  };
}

// Runs the flags in order, each as --flag VALUE or --flag=VALUE, until the
// end or --help/--version, which stop the reading and are noted in `inv`.
std::expected<void, std::string> read_flags(const std::vector<std::string>& args,
                                            const Flags& flags, Invocation& inv) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help and version return at once, without looking at later arguments: "--help --bogus"
    // succeeds, while "--bogus --help" fails on the unknown option first.
    if (arg == "--help" || arg == "-h") {
      inv.help = true;
      return {};
    }
    if (arg == "--version") {
      inv.version = true;
      return {};
    }
    std::string_view value;
    bool has_value = false;
    // The split happens at the first "=", so "--data-dir=a=b" sets "a=b". It also means "--help=x"
    // is looked up as "--help" in the table and reported as unknown.
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    const auto it = flags.find(arg);
    if (it == flags.end()) return std::unexpected("unknown option \"" + std::string(arg) + "\"");
    // The next argument is taken as the value even when it looks like a flag: "--data-dir
    // --listen" sets data_dir to "--listen".
    if (!has_value) {
      if (i + 1 >= args.size()) return std::unexpected(std::string(arg) + " wants a value");
      value = args[++i];
    }
    // The first failing setter ends the parse. Setters that already ran have written into the
    // config, but parse_args discards it along with the error.
    if (auto ok = it->second(value); !ok) return std::unexpected(ok.error());
  }
  return {};
}

// What no single flag can check: the flags that go together.
std::expected<void, std::string> check_together(const Config& c) {
  // Both TLS files or neither: each empty/non-empty state is compared.
  if (c.tls_cert.empty() != c.tls_key.empty()) {
    return std::unexpected("--tls-cert and --tls-key go together");
  }
  // This runs after all flags are read, so --relay-id may come before --redis on the command line.
  if (!c.cluster && !c.relay_id.empty()) return std::unexpected("--relay-id needs --redis");
  if (c.data_dir.empty()) return std::unexpected("--data-dir must not be empty");
  return {};
}

}  // namespace

std::expected<Invocation, std::string> parse_args(const std::vector<std::string>& args) {
  Invocation inv;
  if (auto read = read_flags(args, flag_table(inv.config), inv); !read) {
    return std::unexpected(read.error());
  }
  // Help and version skip the combined checks, so "--tls-cert x --help" still prints the usage.
  if (inv.help || inv.version) return inv;
  if (auto together = check_together(inv.config); !together) {
    return std::unexpected(together.error());
  }
  return inv;
}

}  // namespace tavrin::relay
