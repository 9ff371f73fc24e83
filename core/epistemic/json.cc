/*
 * Serialises nlohmann value trees to compact text with a recursive writer that walks objects and
 * arrays itself and hands leaves to format_double or nlohmann's own dump. Both public overloads
 * share that writer, so member order follows the tree type.
 */
#include "core/epistemic/json.h"

#include <charconv>
#include <cmath>

namespace tavrin::epistemic {
namespace {

template <class Json>
void write(const Json& v, std::string& out) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        // Wrapping the key in a Json value and dumping it yields the quoted, escaped string form.
        out += Json(it.key()).dump();
        out += ':';
        write(it.value(), out);
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        write(item, out);
      }
      out += ']';
      return;
    }
    case value_t::number_float:
      out += format_double(v.template get<double>());
      return;
    default:
      // Strings (escaped), integers, booleans and null as nlohmann writes them.
      out += v.dump();
      return;
  }
}

}  // namespace

std::string format_double(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);  // shortest round-trip
  std::string s(buf, res.ptr);
  // Shortest forms of whole numbers lack a point, so 3.0 prints as "3" and becomes "3.0"; exponent
  // forms such as 1e+20 are left as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string write_json(const nlohmann::json& value) {
  std::string out;
  write(value, out);
  return out;
}

std::string write_json(const nlohmann::ordered_json& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace tavrin::epistemic
