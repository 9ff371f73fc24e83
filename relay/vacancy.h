// Which rooms without members the operator's listing still shows.
#ifndef TAVRIN_RELAY_VACANCY_H_
#define TAVRIN_RELAY_VACANCY_H_

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::relay {

// A room keeps its ledger after its last member leaves (the hub needs it
// should the members come back), but the operator does not need to see it
// for long: once a room has had no member for the grace period it leaves
// the listing. A room that holds open escalations stays listed, marked
// "orphaned": true, because nobody is left there to ground them and the
// operator should see that. Rooms with members carry "orphaned": false.
class Vacancies {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Vacancies(std::chrono::milliseconds grace) : grace_(grace) {}

  // Filters {"rooms": [...]} in place. Each call notes which rooms have just
  // lost their members, so it wants calls at least once a grace period for
  // the times to be right; rooms it has not seen before count from now.
  void apply(nlohmann::json& listing, Clock::time_point now);

 private:
  std::chrono::milliseconds grace_;
  std::map<std::string, Clock::time_point> empty_since_;
};

}  // namespace tavrin::relay

#endif  // TAVRIN_RELAY_VACANCY_H_
