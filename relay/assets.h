// The files of the operator's page (relay/admin/), compiled into the relay so
// that it serves them without a data directory or a network fetch.
#ifndef TAVRIN_RELAY_ASSETS_H_
#define TAVRIN_RELAY_ASSETS_H_

#include <string_view>

namespace tavrin::relay {

struct Asset {
  std::string_view name;  // file name, e.g. "admin.js"
  std::string_view type;  // Content-Type
  std::string_view body;
};

// The file of that name; null when there is none. Defined in the source file
// that relay/admin/embed.cmake writes at build time.
const Asset* find_asset(std::string_view name);

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_ASSETS_H_
