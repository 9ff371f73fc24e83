// The "tavrin: ..." lines, handed to Python's logging.
//
// Lines come from any thread, runtime threads included, which must never
// ask for the interpreter lock (one of them may hold a state lock a Python
// thread waits for, and after finalization has begun the request would end
// the thread). So the sink only queues them; Python threads take them out
// and log them: every call that may produce one right away (construction)
// and a daemon thread that waits for the rest.
#ifndef TAVRIN_PYTHON_LINES_H_
#define TAVRIN_PYTHON_LINES_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <vector>

namespace tavrin::py {

// Sends the lines of net/diag.h to the queue from now on.
void install_line_queue();

// Logs every queued line to the logger "tavrin_swarm" (interpreter lock
// held). False with an exception set when logging raised.
bool log_queued_lines();
// Logs the given lines the same way, before any queued ones.
bool log_lines(const std::vector<std::string>& lines);

// _pump_lines(timeout): waits up to timeout seconds, without the interpreter
// lock, for lines; logs those that came; returns how many.
PyObject* pump_lines(PyObject* module, PyObject* arg);
extern const char kPumpLinesDoc[];

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_LINES_H_
