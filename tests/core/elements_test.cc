// The key index of the element map against a plain range search, after random
// mixes of every operation that adds or removes elements.
#include "core/elements.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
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

namespace tavrin {
namespace {

// The flat tag set against std::set: every operation, copies and moves,
// across the change from one tag held in place to several on the heap.
TEST(TagSet, BehavesAsAnOrderedSet) {
  std::mt19937 rng(5);
  const std::vector<std::string> replicas = {"a", "b", "ab", "r:1"};
  const auto random_tag = [&] { return Tag{replicas[rng() % replicas.size()], rng() % 4}; };
  TagSet set;
  std::set<Tag> want;
  for (int step = 0; step < 5000; ++step) {
    const Tag t = random_tag();
    switch (rng() % 6) {
      case 0:
      case 1:
        EXPECT_EQ(set.insert(t), want.insert(t).second);
        break;
      case 2:
        EXPECT_EQ(set.erase(t), want.erase(t));
        break;
      case 3:
        if (!set.empty()) {
          const size_t at = rng() % set.size();
          const Tag* next = set.erase(set.begin() + at);
          auto it = want.erase(std::next(want.begin(), static_cast<long>(at)));
          EXPECT_EQ(next == set.end(), it == want.end());
          if (next != set.end() && it != want.end()) {
            EXPECT_EQ(*next, *it);
          }
        }
        break;
      case 4: {
        TagSet copy = set;
        TagSet moved = std::move(copy);
        EXPECT_TRUE(copy.empty());
        set = TagSet();
        set = moved;
        break;
      }
      case 5:
        EXPECT_EQ(set.contains(t), want.contains(t));
        break;
    }
    ASSERT_EQ(std::vector<Tag>(set.begin(), set.end()), std::vector<Tag>(want.begin(), want.end()))
        << "step " << step;
  }
}

TEST(TagSet, BuiltOutOfOrderWithRepeats) {
  TagSet set;
  std::set<Tag> want;
  std::mt19937 rng(9);
  for (int i = 0; i < 200; ++i) {
    const Tag t{std::string(1, static_cast<char>('a' + rng() % 3)), rng() % 50};
    set.push_back(t);
    want.insert(t);
  }
  set.normalize();
  EXPECT_EQ(std::vector<Tag>(set.begin(), set.end()), std::vector<Tag>(want.begin(), want.end()));
  EXPECT_EQ((TagSet{{"b", 1}, {"a", 2}, {"b", 1}}), (TagSet{{"a", 2}, {"b", 1}}));
}

}  // namespace
}  // namespace tavrin
