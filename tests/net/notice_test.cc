// The escalation notice frames and the GroundRequest applier.
#include <gtest/gtest.h>

#include "core/epistemic/escalation.h"
#include "net/notice.h"

namespace tavrin::net {
namespace {

using epistemic::CompetingClaim;
using epistemic::EpistemicState;
using epistemic::Escalation;
using epistemic::EscalationReason;
using epistemic::GroundingOutcome;
using epistemic::ground_escalation;
using epistemic::make_escalation;

CompetingClaim claim(uint8_t fill, uint64_t node) {
  CompetingClaim c;
  c.payload_hash.fill(fill);
  c.node_id = node;
  return c;
}

TEST(Notice, AnnouncedOnceGroundedDrained) {
  EpistemicState st;
  const Escalation a = make_escalation(EscalationReason::BoundNotEstablished, {claim(1, 1)}, {});
  Escalation zero = make_escalation(EscalationReason::DistributionalDrift, {claim(2, 2)}, {});
  zero.id = 0;  // never reported
  st.escalations.store(a);
  st.escalations.store(zero);
  auto frames = escalation_notices(st);
  ASSERT_EQ(frames.size(), 1u);
  std::string want("\x06\x02", 2);
  for (int i = 7; i >= 0; --i) want.push_back(static_cast<char>(a.id >> (8 * i)));
  EXPECT_EQ(frames[0], want);
  EXPECT_TRUE(escalation_notices(st).empty());  // never again
  EXPECT_TRUE(grounding_notices(st).empty());

  // A GroundRequest of the wrong length or for an unknown id changes nothing.
  const std::string body = want.substr(2);
  EXPECT_FALSE(apply_ground_request(st, body + "x"));
  EXPECT_FALSE(apply_ground_request(st, body.substr(1)));
  EXPECT_FALSE(apply_ground_request(st, ""));
  EXPECT_FALSE(apply_ground_request(st, std::string(8, '\x01')));
  EXPECT_TRUE(st.grounded_escalations.empty());
  EXPECT_TRUE(st.escalations.all().front().resolution_log.empty());

  EXPECT_TRUE(apply_ground_request(st, body));
  const auto& log = st.escalations.all().front().resolution_log;
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, GroundingOutcome::Kind::Confirmed);
  EXPECT_EQ(log[0].at, 0);
  frames = grounding_notices(st);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "\x07" + body);
  EXPECT_TRUE(grounding_notices(st).empty());

  // Local groundings are reported the same way, ascending.
  const Escalation b = make_escalation(EscalationReason::DerivationConflict, {claim(3, 3)}, {});
  st.escalations.store(b);
  EXPECT_EQ(escalation_notices(st).size(), 1u);
  ground_escalation(st, b.id, true, 5);
  ground_escalation(st, a.id, false, 6);
  frames = grounding_notices(st);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_LT(frames[0].substr(1), frames[1].substr(1));  // big-endian ids sort bytewise
  // A reopened escalation was announced already: no second notice.
  EXPECT_TRUE(escalation_notices(st).empty());
}

}  // namespace
}  // namespace tavrin::net
