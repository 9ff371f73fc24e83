// The key index of the element map against a plain range search, after random
// mixes of every operation that adds or removes elements.
#include "core/elements.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// Keys that are prefixes of each other and elements without a separator are
// where an index keyed by the wrong bytes would go astray.
const std::vector<std::string> kKeys = {"a", "ab", "a\x01", "b", "", "k/1", "k/10"};
const std::vector<std::string> kValues = {"", "1", "2", "x", "\x7f"};

std::string random_element(std::mt19937& rng) {
  if (rng() % 10 == 0) return kKeys[rng() % kKeys.size()];  // no separator
  return kKeys[rng() % kKeys.size()] + '\0' + kValues[rng() % kValues.size()];
}

// What first_of_key must return: the first element of the key's range.
ElementMap::const_iterator expected_first(const ElementMap& m, const std::string& key) {
  const std::string prefix = key + '\0';
  auto it = m.map().lower_bound(prefix);
  if (it != m.end() && it->first.compare(0, prefix.size(), prefix) == 0) return it;
  return m.end();
}

void check_index(const ElementMap& m, const char* when) {
  for (const std::string& key : kKeys) {
    EXPECT_EQ(m.first_of_key(key), expected_first(m, key)) << when << ", key \"" << key << "\"";
  }
}

TEST(ElementMap, IndexFollowsEveryKindOfChange) {
  std::mt19937 rng(7);
  ElementMap m;
  for (int step = 0; step < 4000; ++step) {
    switch (rng() % 7) {
      case 0:
        m[random_element(rng)].insert(Tag{"r", step + 1u});
        break;
      case 1: {
        const std::string e = random_element(rng);
        m.emplace_hint(m.map().lower_bound(e), e, {Tag{"r", 1}});
        break;
      }
      case 2:
        m.insert_or_assign(random_element(rng), {Tag{"s", 2}});
        break;
      case 3:
      case 4: {
        auto it = m.find(random_element(rng));
        if (it != m.end()) m.erase(it);
        break;
      }
      case 5: {
        const char drop = "ab\x01k"[rng() % 4];
        m.erase_if([&](const auto& entry) { return entry.first.find(drop) != std::string::npos; });
        break;
      }
      case 6: {
        // Copies re-index; moves keep the nodes the index points at.
        ElementMap copy = m;
        check_index(copy, "copy");
        ElementMap moved = std::move(copy);
        check_index(moved, "move");
        m = moved;
        break;
      }
    }
    check_index(m, "step");
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tavrin
