// The L3 shield methods of Blackboard; blackboard.cc lists them in its method
// table.
#ifndef TAVRIN_PYTHON_SHIELD_H_
#define TAVRIN_PYTHON_SHIELD_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tavrin::net {
struct Resolved;
}

namespace tavrin::py {

PyObject* Blackboard_submit_tensor(PyObject* self, PyObject* args, PyObject* kwargs);
// submit_tensor without the check that keeps an agent from signing two
// vectors for one round: a deliberately faulty agent, for tests and the demo.
PyObject* Blackboard_equivocate(PyObject* self, PyObject* args, PyObject* kwargs);
inline constexpr const char kEquivocateDoc[] =
    "_equivocate($self, name, values, round=1)\n--\n\n"
    "Like submit_tensor(), but signs even when this identity already signed a different\n"
    "vector for the round, which convicts it. Only for simulating a faulty agent.\n"
    "name is checked (a str) and then ignored: there is no refusal for it to name.";
PyObject* Blackboard_resolve(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Blackboard_root_acfa(PyObject* self, PyObject* unused);
PyObject* Blackboard_convicted(PyObject* self, PyObject* unused);

// A resolve's (aggregate, output_root, convicted) tuple.
PyObject* resolution_tuple(const net::Resolved& res);
// For a resolve of self that gave no aggregate and says why: issues
// NoAggregateWarning with the reason. False with the exception set when the
// warning was turned into an error.
bool warn_shortfall(PyObject* self, const net::Resolved& res);

// Module function _resolve_shield_state(state, keys, round=1, f=1): resolve
// over a shield state in its wire form, for tests and tools that hold no
// replica. Reads nothing and changes nothing.
PyObject* resolve_shield_state(PyObject* module, PyObject* args, PyObject* kwargs);
inline constexpr const char kResolveShieldStateDoc[] =
    "_resolve_shield_state(state, keys, round=1, f=1)\n--\n\n"
    "resolve() over a shield state given in its wire form (bytes), with a key directory\n"
    "holding each 32-byte public key of `keys` under its node number.";

inline constexpr const char kSubmitTensorDoc[] =
    "submit_tensor($self, name, values, round=1)\n"
    "--\n"
    "\n"
    "Sign values as this agent's contribution to round and add it to the shield.\n"
    "\n"
    "Each number is rounded to Q16.16 fixed point (1/65536); the vector is signed\n"
    "with this replica's Ed25519 key and reaches the room on the next beat.\n"
    "resolve(round) then aggregates the round's contributions.\n"
    "\n"
    "name: a str naming the tensor; it is not signed, and only names the round's\n"
    "    tensor in the error below.\n"
    "values: a sequence of numbers (not a str).\n"
    "round: an int in 0..2**64-1.\n"
    "\n"
    "Returns the content hash of the quantised values: 64 lowercase hex digits.\n"
    "An agent that signs two different vectors for one round is convicted by every\n"
    "replica for good, so a second, different vector for a round this identity\n"
    "already signed (in this process, or seen from another instance with the same\n"
    "identity) raises ValueError naming the round and the earlier tensor, and\n"
    "nothing is signed. The same values again are accepted. Use one round per\n"
    "tensor:\n"
    "\n"
    "    >>> bb.submit_tensor(\"temperature\", [21.5, 0.25], round=1)\n"
    "    >>> bb.submit_tensor(\"humidity\", [0.4], round=2)";
inline constexpr const char kResolveDoc[] =
    "resolve($self, round=1, f=1)\n"
    "--\n"
    "\n"
    "Aggregate round's contributions robustly; every replica gets the same result.\n"
    "\n"
    "Contributions of convicted agents are left out; the aggregate is an exact\n"
    "integer Krum over what remains, tolerating f faulty contributors, so replicas\n"
    "holding the same contributions compute it bit for bit.\n"
    "\n"
    "Returns a tuple (aggregate, output_root, convicted): the aggregate as a list of\n"
    "floats, or None when the round has fewer than f + 3 usable contributions;\n"
    "output_root, 64 hex digits identifying the result; and the node numbers of\n"
    "convicted agents, ascending.";
inline constexpr const char kRootAcfaDoc[] =
    "root_acfa($self)\n"
    "--\n"
    "\n"
    "Return the root of the shield state: 64 lowercase hex digits.\n"
    "\n"
    "It covers the contributions and the equivocation proofs held; replicas that\n"
    "hold the same ones return the same root.";
inline constexpr const char kConvictedDoc[] =
    "convicted($self)\n"
    "--\n"
    "\n"
    "Return the node numbers of the agents convicted of signing two different\n"
    "vectors for one round, as a sorted list of int. A conviction is permanent.";

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_SHIELD_H_
