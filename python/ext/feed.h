// The _Feed type: one subscription to the changes of a blackboard's keys
// under a prefix (core/changes.h), read by the package's watch dispatcher,
// wait_for and changes(). It converts only; the Python side decides what a
// change is delivered to.
#ifndef TAVRIN_PYTHON_FEED_H_
#define TAVRIN_PYTHON_FEED_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace tavrin {
class Subscription;
}
namespace tavrin::net {
class Board;
}

namespace tavrin::py {

struct ModuleState;

// Creates the type for module (a new reference, or nullptr).
PyObject* make_feed_type(PyObject* module);
// A new _Feed of m's type over sub, restoring offloaded values through board.
PyObject* new_feed(const ModuleState& m, std::shared_ptr<Subscription> sub,
                   const net::Board& board);

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_FEED_H_
