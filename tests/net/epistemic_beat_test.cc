// Escalation notices on the beat and GroundRequests through the appliers.
#include <gtest/gtest.h>

#include "tests/net/support.h"

#include "core/epistemic/escalation.h"
#include "core/hash.h"
#include "net/beat.h"

namespace tavrin::net {
namespace {

using testing::Member;

using epistemic::CompetingClaim;
using epistemic::EscalationReason;

std::string be64(uint64_t v) {
  uint8_t b[8];
  store_be64(b, v);
  return std::string(reinterpret_cast<const char*>(b), 8);
}

// A notice frame: kind, optional reason byte, id.
std::string notice(char kind, std::string_view middle, uint64_t id) {
  std::string out(1, kind);
  out.append(middle);
  out.append(be64(id));
  return out;
}

TEST(EpistemicBeat, NoticesFollowTheLayersOnceEach) {
  Member st;
  CompetingClaim c;
  c.node_id = 7;
  const auto e = epistemic::make_escalation(EscalationReason::DerivationConflict, {c}, {});
  st.epistemic.escalations.store(e);

  Outbox first = compose_beat(st, 1);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), notice('\x06', "\x04", e.id));  // after the L1 frame
  for (uint64_t b = 2; b <= 9; ++b) {
    for (const std::string& frame : compose_beat(st, b)) EXPECT_NE(frame[0], '\x06') << b;
  }

  // A GroundRequest of the wrong length, or for an unknown id, changes nothing.
  std::string long_body = be64(e.id);
  long_body.push_back('x');
  EXPECT_TRUE(apply_frame(st, 8, long_body));
  EXPECT_TRUE(apply_frame(st, 8, be64(e.id + 1)));
  for (const std::string& frame : compose_beat(st, 10)) EXPECT_NE(frame[0], '\x07');
  EXPECT_EQ(st.epistemic.escalations.open().size(), 1u);

  EXPECT_TRUE(apply_frame(st, 8, be64(e.id)));
  EXPECT_TRUE(st.epistemic.escalations.open().empty());
  const Outbox grounded = compose_beat(st, 11);
  ASSERT_FALSE(grounded.empty());
  EXPECT_EQ(grounded.back(), notice('\x07', "", e.id));
  for (const std::string& frame : compose_beat(st, 12)) EXPECT_NE(frame[0], '\x07');
}

// Notices a connection could not write come back on the next beat, once;
// those it wrote do not.
TEST(EpistemicBeat, UnsentNoticesAreBuiltAgain) {
  Member st;
  CompetingClaim c;
  c.node_id = 7;
  const auto e = epistemic::make_escalation(EscalationReason::PrimitiveGrounding, {c}, {});
  st.epistemic.escalations.store(e);
  st.book.announced_convictions.insert(99);  // as if a conviction notice were built
  const auto notices_of = [](const Outbox& out) {
    Outbox n;
    for (const std::string& f : out) {
      if (is_notice(f)) n.push_back(f);
    }
    return n;
  };
  const Outbox first = notices_of(compose_beat(st, 1));
  ASSERT_EQ(first, Outbox{notice('\x06', "\x03", e.id)});
  ASSERT_TRUE(epistemic::ground_escalation(st.epistemic, e.id, false, 3));
  const Outbox grounded = notices_of(compose_beat(st, 2));
  ASSERT_EQ(grounded, Outbox{notice('\x07', "", e.id)});

  // The relay client failed before writing these: all three come back, and
  // frames of other kinds or malformed notices change nothing.
  Outbox lost = {notice('\x04', "", 99), first[0], grounded[0], std::string("\x00" "abc", 4),
                 notice('\x06', "", 5), std::string("\x07", 1)};
  unsend_notices(st, lost);
  const Outbox again = notices_of(compose_beat(st, 3));
  EXPECT_EQ(again, (Outbox{notice('\x06', "\x03", e.id), notice('\x07', "", e.id)}));
  EXPECT_FALSE(st.book.announced_convictions.contains(99));  // 99 is not convicted: nothing to send
  EXPECT_TRUE(notices_of(compose_beat(st, 4)).empty());
}

}  // namespace
}  // namespace tavrin::net
