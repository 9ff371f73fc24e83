// The L3 shield methods of Blackboard; blackboard.cc lists them in its method
// table.
#ifndef TAVRIN_PYTHON_SHIELD_H_
#define TAVRIN_PYTHON_SHIELD_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace tavrin::py {

PyObject* Blackboard_submit_tensor(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Blackboard_resolve(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Blackboard_root_acfa(PyObject* self, PyObject* unused);
PyObject* Blackboard_convicted(PyObject* self, PyObject* unused);

// After a resolve of `self` that gave no aggregate: issues NoAggregateWarning
// naming the reason. False with the exception set when the warning was
// turned into an error (or the state lock failed).
bool warn_no_aggregate(PyObject* self, uint64_t round, uint64_t f);

// Module function _resolve_shield_state(state, keys, round=1, f=1): resolve
// over a shield state in its wire form, for tests and tools that hold no
// replica. Reads nothing and changes nothing.
PyObject* resolve_shield_state(PyObject* module, PyObject* args, PyObject* kwargs);
inline constexpr const char kResolveShieldStateDoc[] =
    "_resolve_shield_state(state, keys, round=1, f=1)\n--\n\n"
    "resolve() over a shield state given in its wire form (bytes), with a key directory\n"
    "holding each 32-byte public key of `keys` under its node number.";

inline constexpr const char kSubmitTensorDoc[] =
    "submit_tensor($self, name, values, round=1)\n--\n\n"
    "submit_tensor(name, values, round=1) \xe2\x80\x94 L3 Shield: build a SIGNED contribution "
    "and\n"
    "deliver it to the local ACFA state (auto-forming an equivocation proof on collision).\n"
    "Returns the content hash. The signed contribution is synced to the swarm by connect().";
inline constexpr const char kResolveDoc[] =
    "resolve($self, round=1, f=1)\n--\n\n"
    "resolve(round, f=1) \xe2\x80\x94 the Byzantine-clean aggregate over the CONVERGED ACFA "
    "state:\n"
    "returns (aggregate as floats or None, output_root hex, convicted node ids).";
inline constexpr const char kRootAcfaDoc[] =
    "root_acfa($self)\n--\n\n"
    "L3 ACFA state root (contributions \xc3\x97 proofs).";
inline constexpr const char kConvictedDoc[] =
    "convicted($self)\n--\n\n"
    "The set of convicted (permanently evicted) node ids.";

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_SHIELD_H_
