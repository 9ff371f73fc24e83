// The L2 trust methods of Blackboard; blackboard.cc lists them in its method
// table.
#ifndef TAVRIN_PYTHON_TRUST_H_
#define TAVRIN_PYTHON_TRUST_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tavrin::py {

PyObject* Blackboard_record_evidence(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Blackboard_trust_weighted_mean(PyObject* self, PyObject* args, PyObject* kwargs);

inline constexpr const char kRecordEvidenceDoc[] =
    "record_evidence($self, target_peer, dimension, amount)\n--\n\n"
    "Record verified negative evidence against a PEER (observer = this agent). Drives the\n"
    "L2 trust down-weighting. `dimension` \xe2\x88\x88 {integrity, consistency, gossip, model, "
    "causality, context}.";
// Only the signature: the method has no description.
inline constexpr const char kTrustWeightedMeanDoc[] =
    "trust_weighted_mean($self, contributions)\n--\n\n";

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_TRUST_H_
