/*
 * Builds the JSON text of one detection resolve's drift report. The drift analysis fields go into
 * a nested "drift" object. The report then adds the escalation, the precedent strategy's name and
 * the sigma channel results around it. An escalation, precedent or sigma-x value that is absent
 * becomes JSON null, and write_json renders the whole object as one string.
 */
#include "core/epistemic/report.h"

#include "core/epistemic/json.h"

namespace tavrin::epistemic {

std::string drift_report_json(const DriftAnalysis& a, const Escalation* escalation,
                              std::optional<Strategy> precedent, const SigmaFlags& sigma) {
  // nlohmann::json orders members by key; the writer turns non-finite floats
  // into null.
  nlohmann::json drift = nlohmann::json::object();
  drift["divergence_metric"] = a.divergence_metric;
  drift["m_max"] = a.m_max;
  drift["is_drift"] = a.is_drift;
  drift["bounds_confidence"] = a.bounds_confidence;
  drift["l2_metric"] = a.l2_metric;
  drift["berry_esseen"] = a.berry_esseen;
  drift["renyi"] = a.renyi;
  drift["sprt"] = a.sprt;
  drift["bounded_not_detected"] = a.bounded_not_detected;
  drift["ceiling"] = a.ceiling;
  drift["v_ratio"] = a.v_ratio;

  nlohmann::json report = nlohmann::json::object();
  report["drift"] = std::move(drift);
  report["escalation"] = escalation ? escalation_object(*escalation) : nlohmann::json(nullptr);
  report["l4_strategy"] = precedent ? nlohmann::json(strategy_name(*precedent))
                                    : nlohmann::json(nullptr);
  // The four fired flags are written as given. sigma_x carries the cross-round correlation itself,
  // which is null when that channel did not compute it.
  report["sigma_e_fired"] = sigma.e;
  report["sigma_r_fired"] = sigma.r;
  report["sigma_t_fired"] = sigma.t;
  report["sigma_x"] = sigma.x_value ? nlohmann::json(*sigma.x_value) : nlohmann::json(nullptr);
  report["sigma_x_fired"] = sigma.x;
  return write_json(report);
}

}  // namespace tavrin::epistemic
