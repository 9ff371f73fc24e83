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

// Creates the type once per module (a new reference, or nullptr).
PyObject* make_feed_type(PyObject* module);
// A new _Feed over sub, restoring offloaded values through board.
PyObject* new_feed(std::shared_ptr<Subscription> sub, const net::Board& board);

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_FEED_H_
