#pragma once
// Reading circuit-model records through the Python C API, shared by the binding files that sweep
// over `Gate` lists: references and errors, the record class's slots, the seventeen kind members,
// and the items of a gate list held while they are read.

#include <nanobind/nanobind.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "orvessa/passes/gate_table.hpp"

namespace orvessa::bindings {

namespace nb = nanobind;

// A new reference, or the pending Python error raised.
inline nb::object owned(PyObject* object) {
  if (object == nullptr) throw nb::python_error();
  return nb::steal(object);
}

inline void check(int status) {
  if (status < 0) throw nb::python_error();
}

[[noreturn]] inline void raise_type_error(PyObject* message) {
  PyErr_SetObject(PyExc_TypeError, message);
  Py_XDECREF(message);
  throw nb::python_error();
}

inline nb::object interned(const char* text) { return owned(PyUnicode_InternFromString(text)); }

enum Field : std::size_t { kGateType = 0, kTargets, kControls, kParameters, kName, kFieldCount };

// The record class's fields, kept in slots: records of exactly that class are read and made
// through the slots themselves, others by attribute lookup.
class RecordSlots {
 public:
  explicit RecordSlots(nb::handle record_class) {
    if (!PyType_Check(record_class.ptr())) throw nb::type_error("the record class must be a type");
    type_ = reinterpret_cast<PyTypeObject*>(record_class.ptr());
    constexpr std::array<const char*, kFieldCount> names{"gate_type", "targets", "controls",
                                                         "parameters", "name"};
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      names_[f] = interned(names[f]);
      PyObject* descriptor = PyDict_GetItemWithError(type_->tp_dict, names_[f].ptr());
      if (descriptor == nullptr && PyErr_Occurred()) throw nb::python_error();
      if (descriptor == nullptr || !Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        throw nb::type_error("the record class must keep its fields in slots");
      }
      const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
      if (member->type != T_OBJECT_EX || (member->flags & READONLY) != 0) {
        throw nb::type_error("the record class must keep its fields in writable object slots");
      }
      offsets_[f] = member->offset;
    }
  }

  bool exact(PyObject* record) const noexcept { return Py_IS_TYPE(record, type_); }

  // A field of a record of exactly the class, borrowed; null when the slot is unset.
  PyObject* peek(PyObject* record, Field field) const noexcept { return slot(record, field); }

  // A field of any record (a new reference).
  nb::object get(PyObject* record, Field field) const {
    if (exact(record)) {
      PyObject* value = slot(record, field);
      if (value != nullptr) return nb::borrow(value);
    }
    // Other classes may compute their fields; an unset slot raises the usual attribute error.
    return owned(PyObject_GetAttr(record, names_[field].ptr()));
  }

  // A new record of exactly the class, its fields set as the dataclass's constructor would set
  // them after its checks.
  nb::object make(PyObject* kind, PyObject* targets, PyObject* controls,
                  PyObject* parameters) const {
    nb::object record = owned(type_->tp_alloc(type_, 0));
    const std::array<PyObject*, kFieldCount> values{kind, targets, controls, parameters, Py_None};
    for (std::size_t f = 0; f < kFieldCount; ++f) {
      slot(record.ptr(), static_cast<Field>(f)) = Py_NewRef(values[f]);
    }
    return record;
  }

 private:
  PyObject*& slot(PyObject* record, Field field) const noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offsets_[field]);
  }

  PyTypeObject* type_ = nullptr;
  std::array<nb::object, kFieldCount> names_;
  std::array<Py_ssize_t, kFieldCount> offsets_{};
};

// The seventeen `GateType` members, in kind-code order.
class KindMembers {
 public:
  explicit KindMembers(const nb::tuple& members) : members_(members) {
    if (nb::len(members) != static_cast<std::size_t>(passes::kGateKindCount)) {
      throw std::invalid_argument("expected " + std::to_string(passes::kGateKindCount) +
                                  " gate kinds, got " + std::to_string(nb::len(members)));
    }
    for (std::size_t k = 0; k < pointers_.size(); ++k) pointers_[k] = members[k].ptr();
  }
  // By identity, as the kinds are enumeration members; anything else is unknown.
  std::int32_t code_of(PyObject* kind) const noexcept {
    for (std::size_t k = 0; k < pointers_.size(); ++k) {
      if (pointers_[k] == kind) return static_cast<std::int32_t>(k);
    }
    return passes::kUnknownKind;
  }

 private:
  nb::tuple members_;
  std::array<PyObject*, passes::kGateKindCount> pointers_{};
};

// The items of a list or tuple (or of the list made from another iterable), each held while it is
// in use: per-item Python code (a property of a record subclass, an `__index__`) may change the
// caller's list, which is then refused rather than read past its end.
class Records {
 public:
  Records(nb::handle items, const char* what) : what_(what) {
    PyObject* fast = PySequence_Fast(items.ptr(), "");
    if (fast == nullptr) {
      PyErr_Clear();
      raise_type_error(PyUnicode_FromFormat("%s must be a sequence, got %s", what,
                                            Py_TYPE(items.ptr())->tp_name));
    }
    fast_ = nb::steal(fast);
    size_ = PySequence_Fast_GET_SIZE(fast);
  }
  // The length at the start of the sweep.
  Py_ssize_t size() const noexcept { return size_; }
  nb::object at(Py_ssize_t k) const {
    if (PySequence_Fast_GET_SIZE(fast_.ptr()) != size_) changed();
    return nb::borrow(PySequence_Fast_GET_ITEM(fast_.ptr(), k));
  }
  // Call once the sweep is over: a change by the last item's own code counts too.
  void unchanged() const {
    if (PySequence_Fast_GET_SIZE(fast_.ptr()) != size_) changed();
  }

 private:
  [[noreturn]] void changed() const {
    throw std::runtime_error(std::string(what_) + " changed size while the engine read them");
  }
  const char* what_;
  nb::object fast_;
  Py_ssize_t size_ = 0;
};

}  // namespace orvessa::bindings
