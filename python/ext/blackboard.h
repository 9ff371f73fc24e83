#ifndef TAVRIN_PYTHON_BLACKBOARD_H_
#define TAVRIN_PYTHON_BLACKBOARD_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tavrin::net {
class Board;
}

namespace tavrin::py {

// Creates the Blackboard heap type (a new reference, or nullptr with an
// exception set).
PyObject* make_blackboard_type(PyObject* module);

// The Board behind an instance of that type.
const net::Board& board_of(PyObject* self);

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_BLACKBOARD_H_
