// Compact JSON text for the epistemic reports.
//
// Built on nlohmann's value trees (json keeps object members ordered by key,
// ordered_json keeps them in insertion order) with our own writer for the
// numbers: a float is written in the shortest decimal form that reads back
// to the same double (with ".0" added when that form looks like an integer,
// so readers keep it a float), and a NaN or infinity becomes null.
#ifndef TAVRIN_CORE_EPISTEMIC_JSON_H_
#define TAVRIN_CORE_EPISTEMIC_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

namespace tavrin::epistemic {

std::string format_double(double v);

std::string write_json(const nlohmann::json& value);
std::string write_json(const nlohmann::ordered_json& value);

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_JSON_H_
