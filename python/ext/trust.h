// The L2 trust methods of Blackboard; blackboard.cc lists them in its method
// table.
#ifndef TAVRIN_PYTHON_TRUST_H_
#define TAVRIN_PYTHON_TRUST_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tavrin::py {

// Converts target_peer and dimension to UTF-8 strings and amount to a float, calls
// Board::record_evidence through call(), and returns None.
PyObject* Blackboard_record_evidence(PyObject* self, PyObject* args, PyObject* kwargs);
// Takes one argument, a sequence of exact (str, float) 2-tuples, and returns the Board's weighted
// mean as a Python float.
PyObject* Blackboard_trust_weighted_mean(PyObject* self, PyObject* args, PyObject* kwargs);

// The "name(signature)\n--\n\n" opening is the form CPython reads as the method's
// __text_signature__, so help() and inspect show these parameters.
inline constexpr const char kRecordEvidenceDoc[] =
    "record_evidence($self, target_peer, dimension, amount)\n"
    "--\n"
    "\n"
    "Record negative evidence against a peer, observed by this agent (node_id).\n"
    "\n"
    "target_peer: the peer's name (its node_id).\n"
    "dimension: one of \"causality\", \"consistency\", \"context\", \"gossip\",\n"
    "    \"integrity\", \"model\"; other names are stored and shared but never scored.\n"
    "amount: a number; positive amounts add up, zero, negative and NaN are ignored.\n"
    "\n"
    "The evidence lowers the weight trust_weighted_mean() gives the peer, and is\n"
    "shared with the room. Returns None.\n"
    "\n"
    "    >>> bb.record_evidence(\"agent_7\", \"integrity\", 1.0)";
// The docstring says "tuples", and the converter does refuse a list as an item.
inline constexpr const char kTrustWeightedMeanDoc[] =
    "trust_weighted_mean($self, contributions)\n"
    "--\n"
    "\n"
    "Return the mean of peers' numbers, each weighted by this replica's trust in\n"
    "the peer.\n"
    "\n"
    "contributions: a sequence of (peer name, number) tuples. A peer nobody has\n"
    "    reported has trust 0.5 in every dimension; evidence lowers it toward 0.\n"
    "\n"
    "Returns a float.\n"
    "\n"
    "    >>> bb.trust_weighted_mean([(\"agent_2\", 21.4), (\"agent_7\", 90.0)])";

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_TRUST_H_
