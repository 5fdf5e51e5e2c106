// Circuit-model `Gate` records in and out of the passes: the gate table is read from a list of
// records, and a pass's result records are made from its plan, each in one sweep through the
// Python C API. Done gate by gate in Python, these two steps cost several times the passes.
#include "gate_records.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "arrays.hpp"
#include "bindings.hpp"
#include "record_access.hpp"

namespace orvessa::bindings {
namespace {

using Int32Vector = In<std::int32_t, nb::ndim<1>>;
using Int64Vector = In<std::int64_t, nb::ndim<1>>;
using ByteVector = In<std::uint8_t, nb::ndim<1>>;

// Collections put off while a sweep makes records that all stay alive: a collection in between
// could free none of them, only walk them again, and move them to older generations whose
// full collections then walk every object of the process. The collector's own state comes back.
class CollectionsDeferred {
 public:
  // PyGC_Disable returns the collector's previous state, so was_enabled_ is true only if
  // collection was on when this object was made. A collector that was already off stays off when
  // the object is destroyed.
  CollectionsDeferred() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectionsDeferred() {
    if (was_enabled_) PyGC_Enable();
  }
  // Copying is deleted so that one disable is matched by exactly one destructor that may re-enable
  // the collector.
  CollectionsDeferred(const CollectionsDeferred&) = delete;
  CollectionsDeferred& operator=(const CollectionsDeferred&) = delete;

 private:
  bool was_enabled_;
};

// numbers.Real and numbers.Integral, imported on first need: the common values (exact floats,
// ints, lists) are recognised without them.
class NumberTypes {
 public:
  // Exact floats and every int subclass, bool included, answer without any import. Other values,
  // such as NumPy floats, fall back to isinstance against numbers.Real.
  bool is_real(PyObject* value) {
    if (PyFloat_CheckExact(value) || PyLong_Check(value)) return true;
    return instance(value, real_, "Real");
  }
  // Any int subclass counts as integral at once. Other values, such as NumPy integers, are tested
  // against numbers.Integral, which is imported on first use and kept in integral_.
  bool is_integral(PyObject* value) {
    if (PyLong_Check(value)) return true;
    return instance(value, integral_, "Integral");
  }
  // Judges the value by its type through issubclass on Py_TYPE rather than by isinstance. Only an
  // exact float or an exact int skips the import, so bool and other int subclasses go through
  // numbers.Real.
  bool type_is_real(PyObject* value) {
    if (PyFloat_CheckExact(value) || PyLong_CheckExact(value)) return true;
    if (!real_.is_valid()) real_ = nb::module_::import_("numbers").attr("Real");
    const int found = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), real_.ptr());
    // found is -1 on a Python error and 0 or 1 otherwise. It goes through check before the
    // comparison so that an error is never read as false.
    check(found);
    return found == 1;
  }

 private:
  // A lazy lookup shared by both tests: the type object is cached in the given member, so each
  // numbers class is imported at most once per NumberTypes.
  static bool instance(PyObject* value, nb::object& type, const char* name) {
    if (!type.is_valid()) type = nb::module_::import_("numbers").attr(name);
    const int found = PyObject_IsInstance(value, type.ptr());
    check(found);
    return found == 1;
  }
  nb::object real_, integral_;
};

// Fills one PackedTable column by column from a list of Gate records. table_ is moved out at the
// end of read, so the reader holds no table afterwards.
class TableReader {
 public:
  // members builds the kind-code lookup. with_angles decides whether the angle columns are filled
  // at all.
  TableReader(nb::handle record_class, const nb::tuple& members, bool with_angles)
      : slots_(record_class), kinds_(members), with_angles_(with_angles) {}

  PackedTable read(nb::handle gates) {
    const Records items(gates, "gates");
    const auto count = static_cast<std::size_t>(items.size());
    table_.kinds.reserve(count);
    table_.target_offsets.reserve(count + 1);
    table_.control_offsets.reserve(count + 1);
    // Targets are reserved at one and a half per gate: 10 gates reserve 15 slots, and the column
    // grows past that as needed.
    table_.targets.reserve(count + count / 2);
    if (with_angles_) {
      // The angle columns are pre-sized to one absent entry per gate because read_angle writes by
      // index g and returns early for gates that carry no angle.
      table_.angles.assign(count, 0.0);
      table_.angle_states.assign(count, static_cast<std::uint8_t>(passes::AngleState::kAbsent));
    }
    // Gates are read in list order, so gate g's qubits end at target_offsets[g + 1] and
    // control_offsets[g + 1].
    for (std::size_t g = 0; g < count; ++g) {
      read_gate(g, items.at(static_cast<Py_ssize_t>(g)).ptr());
    }
    items.unchanged();
    return std::move(table_);
  }

 private:
  // Every column is filled whatever the gate's shape. plain only records whether this gate is
  // regular: it starts false for a record not of exactly the record class or of unknown kind, and
  // any later failed condition keeps it false.
  void read_gate(std::size_t g, PyObject* gate) {
    const nb::object kind = slots_.get(gate, kGateType);
    const std::int32_t code = kinds_.code_of(kind.ptr());
    table_.kinds.push_back(code);
    bool plain = slots_.exact(gate) && code != passes::kUnknownKind;

    const nb::object targets = slots_.get(gate, kTargets);
    plain = plain && PyList_CheckExact(targets.ptr());
    // The target count comes from the column's growth. For example, a size of 4 before and 6 after
    // gives target_count 2.
    const std::size_t first_target = table_.targets.size();
    read_sequence(g, kind.ptr(), targets.ptr(), "targets", table_.targets);
    table_.target_offsets.push_back(static_cast<std::int64_t>(table_.targets.size()));
    const auto target_count = static_cast<std::int32_t>(table_.targets.size() - first_target);
    // A needed count of 0 puts no condition on the number of targets.
    const std::int32_t needed = passes::needed_targets(code);
    plain = plain && (needed == 0 || needed == target_count);

    const nb::object controls = slots_.get(gate, kControls);
    // None controls add no qubits, so the control offset pushed below repeats the previous one.
    if (!controls.is_none()) {
      plain = plain && PyList_CheckExact(controls.ptr());
      // A lone integer that is neither a list nor a tuple becomes one control qubit. Every other
      // value, strings included, goes through read_sequence.
      if (!PyList_Check(controls.ptr()) && !PyTuple_Check(controls.ptr()) &&
          numbers_.is_integral(controls.ptr())) {
        table_.controls.push_back(qubit_of(g, kind.ptr(), controls.ptr()));
      } else {
        read_sequence(g, kind.ptr(), controls.ptr(), "controls", table_.controls);
      }
    }
    // This offset is pushed even when controls is None, so control_offsets always ends with count
    // + 1 entries.
    table_.control_offsets.push_back(static_cast<std::int64_t>(table_.controls.size()));

    const nb::object parameters = slots_.get(gate, kParameters);
    if (!parameters.is_none()) {
      // A parameter map keeps the gate plain only if it is an exact dict and every one of its
      // values passes type_is_real.
      plain = plain && PyDict_CheckExact(parameters.ptr()) && numbers_only(parameters.ptr());
    }
    // A single irregular gate makes the whole table's plain_shape false.
    table_.plain_shape = table_.plain_shape && plain;
    // parameters may be None here; read_angle returns early for it.
    if (with_angles_) read_angle(g, code, kind.ptr(), parameters.ptr());
  }

  // Appends the qubits of one target or control collection (any iterable of integers).
  void read_sequence(std::size_t g, PyObject* kind, PyObject* sequence, const char* what,
                     std::vector<std::int64_t>& column) {
    // An exact list is used in place under a new reference. Tuples, list subclasses and other
    // iterables are first copied into a new list.
    PyObject* copy = PyList_CheckExact(sequence) ? Py_NewRef(sequence) : PySequence_List(sequence);
    // Any failure of that copy, whether the value is not iterable or an error is raised during
    // iteration, is cleared. It is then reported as a TypeError naming the gate index, its kind
    // and the type received.
    if (copy == nullptr) {
      PyErr_Clear();
      raise_type_error(
          PyUnicode_FromFormat("Gate %zu (%S): %s must be a list of qubit indices, "
                               "got %s",
                               g, kind, what, Py_TYPE(sequence)->tp_name));
    }
    // steal adopts the reference, which is released when the function is left, including by an
    // exception.
    const nb::object list = nb::steal(copy);
    // The length is read again each step: an `__index__` may change the gate's own list.
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(list.ptr()); ++k) {
      column.push_back(qubit_of(g, kind, PyList_GET_ITEM(list.ptr(), k)));
    }
  }

  // An integer qubit index (NumPy integers too); anything else is refused, not truncated.
  std::int64_t qubit_of(std::size_t g, PyObject* kind, PyObject* value) {
    // Exact ints convert directly. Other values go through __index__, so a float such as 1.0
    // raises TypeError instead of becoming qubit 1.
    std::int64_t qubit = 0;
    if (PyLong_CheckExact(value)) {
      qubit = PyLong_AsLongLong(value);
      // A value beyond int64 sets OverflowError. A genuine -1 sets no error and is kept as qubit
      // -1.
      if (qubit == -1 && PyErr_Occurred()) throw nb::python_error();
    } else {
      // A reference to the value is held while __index__ runs Python code.
      const nb::object held = nb::borrow(value);
      PyObject* index = PyNumber_Index(value);
      if (index == nullptr) {
        // Only a TypeError from __index__ is rewritten into the gate-specific message; any other
        // error propagates unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise_type_error(PyUnicode_FromFormat("Gate %zu (%S): qubit index %R is not an integer", g,
                                              kind, value));
      }
      qubit = PyLong_AsLongLong(index);
      Py_DECREF(index);
      if (qubit == -1 && PyErr_Occurred()) throw nb::python_error();
    }
    // lowest_qubit starts at 0, so only a negative qubit lowers it, which makes plain false.
    // highest_qubit starts at -1, so a gateless table satisfies plain(0). For example, qubits 3
    // and 7 give a range of 0..7.
    if (qubit < table_.lowest_qubit) table_.lowest_qubit = qubit;
    if (qubit > table_.highest_qubit) table_.highest_qubit = qubit;
    return qubit;
  }

  // Whether every value of a parameter map is a real number (nothing a registry would take up).
  bool numbers_only(PyObject* map) {
    // PyDict_Next hands out borrowed references; the walk stops at the first value that is not
    // real.
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(map, &position, &key, &value)) {
      // A reference is held while the check, which can run Python code, looks at the value.
      if (!numbers_.type_is_real(nb::borrow(value).ptr())) return false;
    }
    return true;
  }

  // The "angle" of RX, RY and RZ or the "phi" of GPI and GPI2, with the state of its value.
  void read_angle(std::size_t g, std::int32_t code, PyObject* kind, PyObject* parameters) {
    PyObject* key = nullptr;
    // Only rotations and GPI or GPI2 gates have a tracked number; every other kind keeps its
    // pre-filled absent state.
    if (passes::is_rotation(code)) {
      key = angle_.ptr();
    } else if (code == static_cast<std::int32_t>(passes::GateKind::kGPI) ||
               code == static_cast<std::int32_t>(passes::GateKind::kGPI2)) {
      key = phi_.ptr();
    }
    if (key == nullptr || parameters == Py_None) return;
    // Truthiness is asked before the dict check. As a result, an empty map, or any falsy
    // parameters object, leaves the state absent and raises no error.
    const int filled = PyObject_IsTrue(parameters);
    check(filled);
    if (filled == 0) return;
    // A non-empty parameters object that is not a dict raises TypeError.
    if (!PyDict_Check(parameters)) {
      raise_type_error(PyUnicode_FromFormat("Gate %zu (%S): parameters must be a dict, got %s", g,
                                            kind, Py_TYPE(parameters)->tp_name));
    }
    // The lookup gives a borrowed reference. It returns null with no error set when the key is
    // missing, which leaves the gate absent.
    PyObject* found = PyDict_GetItemWithError(parameters, key);
    if (found == nullptr) {
      if (PyErr_Occurred()) throw nb::python_error();
      return;
    }
    const nb::object held = nb::borrow(found);
    PyObject* value = held.ptr();
    // The outcomes are: an exact float becomes kFloat; None stays kAbsent; any other real number
    // becomes kOtherNumber with its float value; any value that fails conversion or is not real
    // becomes kNotNumber with 0.0 stored.
    auto state = passes::AngleState::kAbsent;
    double number = 0.0;
    if (PyFloat_CheckExact(value)) {
      state = passes::AngleState::kFloat;
      number = PyFloat_AS_DOUBLE(value);
    } else if (value == Py_None) {
      state = passes::AngleState::kAbsent;
    } else if (numbers_.is_real(value)) {
      // Converted for products only; sums stay with the caller so that the number type is kept.
      PyObject* converted = PyNumber_Float(value);
      // Overflow, type and value errors from the conversion mark the value as not a number. For
      // example, the int 10**400 overflows float and becomes kNotNumber; any other error
      // propagates.
      if (converted != nullptr) {
        state = passes::AngleState::kOtherNumber;
        number = PyFloat_AS_DOUBLE(converted);
        Py_DECREF(converted);
      } else if (PyErr_ExceptionMatches(PyExc_OverflowError) ||
                 PyErr_ExceptionMatches(PyExc_TypeError) ||
                 PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        state = passes::AngleState::kNotNumber;
      } else {
        throw nb::python_error();
      }
    } else {
      state = passes::AngleState::kNotNumber;
    }
    // The result is written by index into the pre-sized columns, and only when the key was
    // present.
    table_.angles[g] = number;
    table_.angle_states[g] = static_cast<std::uint8_t>(state);
  }

  RecordSlots slots_;
  KindMembers kinds_;
  bool with_angles_;
  // The two keys are interned once per reader and reused for every lookup.
  nb::object angle_ = interned("angle"), phi_ = interned("phi");
  NumberTypes numbers_;
  PackedTable table_;
};

// How a new gate of a plan carries its number.
enum class ValueKind : std::uint8_t {
  // These values match the byte codes listed in the build_records docstring. Any other byte makes
  // build_records raise invalid_argument.
  kNone = 0,       // no parameter map
  kAngle = 1,      // {"angle": values[k]}
  kPhi = 2,        // {"phi": values[k]}
  kZeroAngle = 3,  // {"angle": 0}
  kObject = 4,     // {"angle": the next of the caller's objects}
};

// Views a 1-D input array's data without copying it; the span lives only as long as the array
// argument.
template <class T, class Array>
std::span<const T> span_of(const Array& array) {
  return {array.data(), array.shape(0)};
}

// The result records of a plan. Entry k copies gate sources[k] (its kind, targets and controls
// themselves, a new parameter map with the same entries) when kinds[k] is -1; otherwise it is a
// new gate of kind members[kinds[k]] on gate sources[k]'s targets (the list itself, or a new
// list of its first target) with the number value_kinds[k] says. Names are never carried.
nb::list build_records(nb::handle record_class, const nb::tuple& members, nb::handle gates,
                       const Int64Vector& sources_in, const Int32Vector& kinds_in,
                       const ByteVector& value_kinds_in, const RealVector& values_in,
                       bool fresh_targets, nb::handle objects_in) {
  const auto sources = span_of<std::int64_t>(sources_in);
  const auto kinds = span_of<std::int32_t>(kinds_in);
  const auto value_kinds = span_of<std::uint8_t>(value_kinds_in);
  const auto values = span_of<double>(values_in);
  const std::size_t count = sources.size();
  // All four plan columns must be equally long. For example, 3 sources with 2 kinds raise
  // invalid_argument reporting "3, 2, ..." entries.
  if (kinds.size() != count || value_kinds.size() != count || values.size() != count) {
    throw std::invalid_argument(
        "plan columns hold " + std::to_string(count) + ", " + std::to_string(kinds.size()) + ", " +
        std::to_string(value_kinds.size()) + " and " + std::to_string(values.size()) + " entries");
  }
  const Records gate_items(gates, "gates");
  const Records objects(objects_in, "objects");
  const auto n_members = static_cast<std::int32_t>(nb::len(members));

  const RecordSlots slots(record_class);
  const nb::object angle = interned("angle"), phi = interned("phi");
  // Declared before the first record is made. Its destructor restores collection both on return
  // and when an exception is thrown mid-loop.
  const CollectionsDeferred deferred;
  // The new list's slots are empty until PyList_SET_ITEM fills slot k at the end of each
  // iteration, stealing the record's reference.
  nb::object result = owned(PyList_New(static_cast<Py_ssize_t>(count)));
  // Counts the kObject entries met so far, so the i-th kObject entry in plan order takes
  // objects[i].
  Py_ssize_t next_object = 0;
  for (std::size_t k = 0; k < count; ++k) {
    // Each source must index the gates list; a negative or too-large value raises out_of_range.
    if (sources[k] < 0 || sources[k] >= gate_items.size()) {
      throw std::out_of_range("plan entry " + std::to_string(k) + " names gate " +
                              std::to_string(sources[k]) + " of " +
                              std::to_string(gate_items.size()));
    }
    const nb::object held = gate_items.at(static_cast<Py_ssize_t>(sources[k]));
    PyObject* source = held.ptr();
    const nb::object targets = slots.get(source, kTargets);
    nb::object record;
    // Any negative kind, not only -1, takes this copying branch.
    if (kinds[k] < 0) {
      const nb::object kind = slots.get(source, kGateType);
      const nb::object controls = slots.get(source, kControls);
      nb::object parameters = slots.get(source, kParameters);
      // The map is copied shallowly: the new record gets its own dict, but the values inside are
      // the same objects as in the source gate.
      if (!parameters.is_none()) {
        if (!PyDict_Check(parameters.ptr())) {
          raise_type_error(PyUnicode_FromFormat("Gate %zd: parameters must be a dict, got %s",
                                                static_cast<Py_ssize_t>(sources[k]),
                                                Py_TYPE(parameters.ptr())->tp_name));
        }
        parameters = owned(PyDict_Copy(parameters.ptr()));
      }
      // The kind, targets and controls objects themselves are reused in the copy, not duplicated.
      record = slots.make(kind.ptr(), targets.ptr(), controls.ptr(), parameters.ptr());
    } else {
      if (kinds[k] >= n_members) {
        throw std::out_of_range("plan entry " + std::to_string(k) + " names kind " +
                                std::to_string(kinds[k]));
      }
      // Without fresh_targets, the new gate shares the source's targets object. With it, the new
      // gate gets a one-element list of the first target: targets [2, 5] give [2].
      nb::object on = targets;
      if (fresh_targets) {
        on = owned(PyList_New(1));
        PyList_SET_ITEM(on.ptr(), 0, owned(PySequence_GetItem(targets.ptr(), 0)).release().ptr());
      }
      nb::object parameters = nb::none();
      switch (static_cast<ValueKind>(value_kinds[k])) {
        case ValueKind::kNone:
          break;
        case ValueKind::kAngle:
        case ValueKind::kPhi:
        case ValueKind::kZeroAngle:
        case ValueKind::kObject: {
          const auto value_kind = static_cast<ValueKind>(value_kinds[k]);
          nb::object value;
          // kZeroAngle stores the int 0, not the float 0.0.
          if (value_kind == ValueKind::kZeroAngle) {
            value = owned(PyLong_FromLong(0));
          } else if (value_kind == ValueKind::kObject) {
            // Needing more objects than were given raises out_of_range partway through the plan.
            if (next_object >= objects.size()) {
              throw std::out_of_range("plan entry " + std::to_string(k) +
                                      " asks for more values than were given");
            }
            value = objects.at(next_object++);
          } else {
            // Only kAngle and kPhi read values[k], each turned into a new Python float.
            value = owned(PyFloat_FromDouble(values[k]));
          }
          parameters = owned(PyDict_New());
          // Only kPhi stores under "phi"; kZeroAngle and kObject both use "angle".
          PyObject* key = value_kind == ValueKind::kPhi ? phi.ptr() : angle.ptr();
          check(PyDict_SetItem(parameters.ptr(), key, value.ptr()));
          break;
        }
        default:
          throw std::invalid_argument("plan entry " + std::to_string(k) +
                                      " has an unknown value kind " +
                                      std::to_string(value_kinds[k]));
      }
      // kinds[k] lies within 0..n_members-1 here, as PyTuple_GET_ITEM checks no bounds. New gates
      // always get None as their controls.
      record = slots.make(PyTuple_GET_ITEM(members.ptr(), kinds[k]), on.ptr(), Py_None,
                          parameters.ptr());
    }
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(k), record.release().ptr());
  }
  return nb::borrow<nb::list>(result);
}

// Per layer, the (gate index, gate) pairs of its gates, the circuit's own records, and the set of
// its qubits.
nb::tuple layer_records(nb::handle gates, const Int64Vector& order_in,
                        const Int64Vector& offsets_in, const Int64Vector& qubit_offsets_in,
                        const Int64Vector& qubits_in) {
  // Layer l covers order[offsets[l]..offsets[l+1]) and
  // qubits[qubit_offsets[l]..qubit_offsets[l+1]).
  const auto order = span_of<std::int64_t>(order_in);
  const auto offsets = span_of<std::int64_t>(offsets_in);
  const auto qubit_offsets = span_of<std::int64_t>(qubit_offsets_in);
  const auto qubits = span_of<std::int64_t>(qubits_in);
  // Both offset columns must have the same non-zero length and end at their column sizes. For
  // example, offsets [0, 2, 5] over 5 ordered gates describe two layers of 2 and 3 gates.
  if (offsets.empty() || qubit_offsets.size() != offsets.size() ||
      offsets.back() != static_cast<std::int64_t>(order.size()) ||
      qubit_offsets.back() != static_cast<std::int64_t>(qubits.size())) {
    throw std::invalid_argument("layer offsets do not fit the gate and qubit columns");
  }
  const Records gate_items(gates, "gates");
  // There is one offset more than there are layers, so offsets [0] give zero layers and two empty
  // lists.
  const std::size_t layers = offsets.size() - 1;
  const CollectionsDeferred deferred;
  nb::object pairs = owned(PyList_New(static_cast<Py_ssize_t>(layers)));
  nb::object sets = owned(PyList_New(static_cast<Py_ssize_t>(layers)));
  for (std::size_t l = 0; l < layers; ++l) {
    const std::int64_t begin = offsets[l], end = offsets[l + 1];
    // Each layer's bounds are checked before use, so a decreasing pair raises instead of asking
    // for a list of negative length.
    if (begin > end || qubit_offsets[l] > qubit_offsets[l + 1]) {
      throw std::invalid_argument("layer offsets decrease at layer " + std::to_string(l));
    }
    nb::object layer = owned(PyList_New(static_cast<Py_ssize_t>(end - begin)));
    for (std::int64_t e = begin; e < end; ++e) {
      const std::int64_t index = order[static_cast<std::size_t>(e)];
      if (index < 0 || index >= gate_items.size()) {
        throw std::out_of_range("layer entry names gate " + std::to_string(index));
      }
      // The pair is placed in the layer list straight away, so the list owns it if filling it
      // fails.
      PyObject* pair = PyTuple_New(2);
      if (pair == nullptr) throw nb::python_error();
      PyList_SET_ITEM(layer.ptr(), e - begin, pair);
      PyTuple_SET_ITEM(pair, 0, owned(PyLong_FromLongLong(index)).release().ptr());
      // The pair holds the gate record itself; if order repeats an index, the same record appears
      // in several pairs.
      PyTuple_SET_ITEM(pair, 1, gate_items.at(index).release().ptr());
    }
    PyList_SET_ITEM(pairs.ptr(), static_cast<Py_ssize_t>(l), layer.release().ptr());
    // Qubits repeated within a layer's slice collapse into one set element.
    nb::object used = owned(PySet_New(nullptr));
    for (std::int64_t q = qubit_offsets[l]; q < qubit_offsets[l + 1]; ++q) {
      check(PySet_Add(used.ptr(),
                      owned(PyLong_FromLongLong(qubits[static_cast<std::size_t>(q)])).ptr()));
    }
    PyList_SET_ITEM(sets.ptr(), static_cast<Py_ssize_t>(l), used.release().ptr());
  }
  return nb::make_tuple(pairs, sets);
}

}  // namespace

// Registers GateTable and the three sweep functions on the module m.
void bind_gate_records(nb::module_ m) {
  nb::class_<PackedTable>(m, "GateTable",
                          "Gate list in columns: kinds (circuit-model order, -1 unknown), target "
                          "and control qubits with offsets, angle or phi values and their states.")
      .def("__len__", [](const PackedTable& t) { return t.kinds.size(); })
      .def("plain", &PackedTable::plain, nb::arg("n_qubits"),
           "Whether every gate meets add_gate's checks in a circuit of n_qubits and holds only "
           "real numbers as parameter values.")
      .def(
          "target_counts",
          [](const PackedTable& t) {
            // Each count is the difference of consecutive offsets. For example, target_offsets [0,
            // 2, 3] give the counts [2, 1].
            std::vector<std::int64_t> counts(t.kinds.size());
            for (std::size_t g = 0; g < counts.size(); ++g) {
              counts[g] = t.target_offsets[g + 1] - t.target_offsets[g];
            }
            const std::size_t size = counts.size();
            return from_vector(std::move(counts), {size});
          },
          "The number of targets of each gate.")
      .def(
          "kind_codes",
          [](const PackedTable& t) {
            // The kinds are copied so that the returned array owns its data apart from the table.
            std::vector<std::int32_t> codes = t.kinds;
            const std::size_t size = codes.size();
            return from_vector(std::move(codes), {size});
          },
          "The kind code of each gate.");

  m.def(
      "read_gates",
      [](nb::handle gates, nb::handle record_class, nb::tuple kinds, bool with_angles) {
        // A fresh reader per call, so no lookup cache or table is carried from one call to the
        // next.
        return TableReader(record_class, kinds, with_angles).read(gates);
      },
      nb::arg("gates"), nb::arg("record_class"), nb::arg("kinds"), nb::arg("with_angles") = true,
      "The gate table of a list of Gate records; kinds are the seventeen GateType members in "
      "code order (anything else reads as -1).");

  m.def("layer_records", &layer_records, nb::arg("gates"), nb::arg("order"), nb::arg("offsets"),
        nb::arg("qubit_offsets"), nb::arg("qubits"),
        "Per layer, the list of (gate index, gate) pairs and the set of qubits: (pairs, sets).");

  m.def("build_records", &build_records, nb::arg("record_class"), nb::arg("kinds"),
        nb::arg("gates"), nb::arg("sources"), nb::arg("plan_kinds"), nb::arg("value_kinds"),
        nb::arg("values"), nb::arg("fresh_targets"), nb::arg("objects"),
        "New Gate records of a plan: entry k copies gates[sources[k]] when plan_kinds[k] is -1, "
        "else is a new gate of kinds[plan_kinds[k]] on that gate's targets (value kinds: 0 none, "
        "1 angle, 2 phi, 3 angle 0, 4 angle from objects in turn).");
}

}  // namespace orvessa::bindings
