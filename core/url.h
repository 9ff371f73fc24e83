// Just enough URL handling to talk about a URL to a user: its scheme, and
// the URL with any user:password@ part taken out, so that a message can
// name the store or relay without leaking a credential.
#ifndef TAVRIN_CORE_URL_H_
#define TAVRIN_CORE_URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The scheme in lower case ("https"), or empty when the text does not start
// with one followed by ':'.
std::string url_scheme(std::string_view url);

// The URL without its userinfo ("https://u:p@host/x" -> "https://host/x").
std::string url_without_credentials(std::string_view url);

// What will go wrong later with a configured URL, as the text of a
// "tavrin: ..." line, or nothing when the scheme is one the client speaks.
// Construction never fails on a URL; it only says so.
std::optional<std::string> r2_url_problem(std::string_view url);
std::optional<std::string> relay_url_problem(std::string_view url);

}  // namespace tavrin

#endif  // TAVRIN_CORE_URL_H_
