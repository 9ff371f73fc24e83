// The epistemic methods of Blackboard (resolve_checked, escalations,
// checkpoints, the learning hook), kept apart from the L1 methods.
#ifndef TAVRIN_PYTHON_EPISTEMIC_H_
#define TAVRIN_PYTHON_EPISTEMIC_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tavrin::py {

// Declares seven Blackboard method functions in the two CPython calling forms: self with
// positional and keyword arguments, or self with one unused argument. It also declares a docstring
// array for each, so the epistemic methods are kept apart from the L1 methods.
PyObject* Blackboard_resolve_checked(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Blackboard_pending_escalations(PyObject* self, PyObject*);
PyObject* Blackboard_ground_escalation(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* Blackboard_checkpoint(PyObject* self, PyObject*);
PyObject* Blackboard_resume_from_checkpoint(PyObject* self, PyObject*);
PyObject* Blackboard_checkpoint_stamps(PyObject* self, PyObject*);
PyObject* Blackboard_record_reverify_outcome(PyObject* self, PyObject* args, PyObject* kwargs);

// Each docstring pairs with the function of the same stem above; being extern, one translation
// unit defines it and the method table reads it.
extern const char kResolveCheckedDoc[];
extern const char kPendingEscalationsDoc[];
extern const char kGroundEscalationDoc[];
extern const char kCheckpointDoc[];
extern const char kResumeFromCheckpointDoc[];
extern const char kCheckpointStampsDoc[];
extern const char kRecordReverifyOutcomeDoc[];

}  // namespace tavrin::py

#endif  // TAVRIN_PYTHON_EPISTEMIC_H_
