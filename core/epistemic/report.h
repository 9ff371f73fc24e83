// The drift report returned by a detection resolve: one compact JSON object,
// keys ascending at every level, NaN and infinities as null.
//
//   {"drift":{"berry_esseen":F,"bounded_not_detected":B,"bounds_confidence":F,"ceiling":F,
//             "divergence_metric":F,"is_drift":B,"l2_metric":F,"m_max":F,"renyi":F,"sprt":F,
//             "v_ratio":F},
//    "escalation":{...object form...}|null,"l4_strategy":"..."|null,
//    "sigma_e_fired":B,"sigma_r_fired":B,"sigma_t_fired":B,"sigma_x":F|null,"sigma_x_fired":B}
#ifndef TAVRIN_CORE_EPISTEMIC_REPORT_H_
#define TAVRIN_CORE_EPISTEMIC_REPORT_H_

#include <optional>
#include <string>

#include "core/epistemic/episode.h"
#include "core/epistemic/escalation.h"

namespace tavrin::epistemic {

struct DriftAnalysis {
  double divergence_metric = 0;
  double m_max = 0;
  bool is_drift = false;
  double bounds_confidence = 0;
  double l2_metric = 0;
  double berry_esseen = 0;
  double renyi = 0;
  double sprt = 0;
  bool bounded_not_detected = false;
  double ceiling = 0;
  double v_ratio = 1.0;
};

struct SigmaFlags {
  bool e = false;
  bool r = false;
  bool t = false;
  bool x = false;
  std::optional<double> x_value;  // nothing when sigma-x was not computed
};

std::string drift_report_json(const DriftAnalysis& drift, const Escalation* escalation,
                              std::optional<Strategy> precedent, const SigmaFlags& sigma);

}  // namespace tavrin::epistemic

#endif  // TAVRIN_CORE_EPISTEMIC_REPORT_H_
