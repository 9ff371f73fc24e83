#include "core/url.h"

// Boost.URL is used header-only, and its sources must be compiled into
// exactly one translation unit of a program. They are compiled here, once,
// for every program that parses URLs with it (the network client and the
// relay both link the core); each compilation of them costs half a minute.
#include <boost/url/src.hpp>

#include "proto/wire.h"

namespace tavrin {

namespace {

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Printable, short and free of credentials: the URL as a message shows it.
std::string shown(std::string_view url) {
  constexpr size_t kMax = 200;
  std::string out;
  for (unsigned char c : url_without_credentials(url)) {
    if (out.size() == kMax) {
      out += "...";
      break;
    }
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  return out;
}

}  // namespace

std::string url_scheme(std::string_view url) {
  std::string scheme;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return scheme;
    if (!scheme_char(c, i == 0)) return {};
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return {};
}

std::string url_without_credentials(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || url_scheme(url).empty()) return std::string(url);
  const size_t host = sep + 3;
  const size_t end = url.find_first_of("/?#", host);
  const std::string_view authority =
      url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host));
  out += url.substr(host + at + 1);
  return out;
}

std::optional<std::string> r2_url_problem(std::string_view url) {
  const std::string s = url_scheme(url);
  if (s == "http" || s == "https" || s == "file") return std::nullopt;
  return "r2_url \"" + shown(url) + "\" is not an http, https or file URL; put() of a value over " +
         std::to_string(proto::kMaxPayloadBytes) + " bytes will fail with \"R2 offload error\"";
}

std::optional<std::string> relay_url_problem(std::string_view url) {
  const std::string s = url_scheme(url);
  if (s == "ws" || s == "wss") return std::nullopt;
  return "relay_url \"" + shown(url) +
         "\" is not a ws or wss URL; connect() will not reach a relay and will keep retrying";
}

}  // namespace tavrin
