// The JSON text of the circuit model's gate list and parameter registry, laid out exactly as
// Python's `json.dumps(..., indent=2)` lays out their dictionaries. Content keys hash this text,
// so every circuit is keyed on the event loop's thread: written gate by gate in Python it cost
// about as much as simulating a small circuit.
//
// Records of the common shapes are written here; any other gate (a record subclass, a field of
// another type, a NumPy scalar other than a float) is handed whole to the caller's writer, so
// that this text and the standard writer's agree on everything not written here by construction.
#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bindings.hpp"
#include "orvessa/common/json_text.hpp"
#include "record_access.hpp"

namespace orvessa::bindings {
namespace {

// The UTF-8 form of a text object, kept by the object itself.
std::string_view utf8(PyObject* text) {
  if (!PyUnicode_Check(text)) {
    raise_type_error(PyUnicode_FromFormat("expected text, got %s", Py_TYPE(text)->tp_name));
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

// Values written here: JSON's literals, exact integers, exact text, and floats (NumPy's float64,
// a float subclass, by its value, as JSON's writer reads it).
bool writable(PyObject* value) noexcept {
  if (value == Py_None || PyBool_Check(value) || PyFloat_Check(value)) return true;
  return PyLong_CheckExact(value) || PyUnicode_CheckExact(value);
}

bool int_list(PyObject* value) noexcept {
  if (!PyList_CheckExact(value)) return false;
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(value); ++k) {
    if (!PyLong_CheckExact(PyList_GET_ITEM(value, k))) return false;
  }
  return true;
}

void write_text(JsonText& json, PyObject* text) {
  if (PyUnicode_READY(text) < 0) throw nb::python_error();
  const void* data = PyUnicode_DATA(text);
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      json.string(std::span(static_cast<const std::uint8_t*>(data), length));
      break;
    case PyUnicode_2BYTE_KIND:
      json.string(std::span(static_cast<const std::uint16_t*>(data), length));
      break;
    default:
      json.string(std::span(static_cast<const std::uint32_t*>(data), length));
  }
}

void write_integer(JsonText& json, PyObject* number) {
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
  if (overflow != 0) {
    const nb::object repr = owned(PyObject_Repr(number));
    json.raw(utf8(repr.ptr()));
    return;
  }
  if (small == -1 && PyErr_Occurred()) throw nb::python_error();
  json.integer(small);
}

// A value for which `writable` holds.
void write_value(JsonText& json, PyObject* value) {
  if (value == Py_None) {
    json.raw("null");
  } else if (value == Py_True) {
    json.raw("true");
  } else if (value == Py_False) {
    json.raw("false");
  } else if (PyFloat_Check(value)) {
    json.real(PyFloat_AS_DOUBLE(value));
  } else if (PyLong_CheckExact(value)) {
    write_integer(json, value);
  } else {
    write_text(json, value);
  }
}

// An exact list of exact integers at nesting `level`, one per line.
void write_int_list(JsonText& json, PyObject* list, int level) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  if (size == 0) {
    json.raw("[]");
    return;
  }
  json.raw('[');
  for (Py_ssize_t k = 0; k < size; ++k) {
    if (k > 0) json.raw(',');
    json.line(level + 1);
    write_integer(json, PyList_GET_ITEM(list, k));
  }
  json.line(level);
  json.raw(']');
}

// Parameter records of exactly the circuit model's class, read by attribute (the class keeps its
// fields in slots, so reading runs no Python code).
class ParameterWriter {
 public:
  explicit ParameterWriter(nb::handle parameter_class)
      : type_(reinterpret_cast<PyTypeObject*>(parameter_class.ptr())) {}

  // The record at nesting `level` when its three fields are writable; false (nothing written)
  // otherwise.
  bool write(JsonText& json, PyObject* entry, int level) const {
    if (!Py_IS_TYPE(entry, type_)) return false;
    const nb::object name = field(entry, name_);
    const nb::object number = field(entry, value_);
    const nb::object symbolic = field(entry, is_symbolic_);
    if (!name.is_valid() || !number.is_valid() || !symbolic.is_valid() || !writable(name.ptr()) ||
        !writable(number.ptr()) || !writable(symbolic.ptr())) {
      return false;
    }
    json.raw('{');
    json.member("\"name\"", level + 1, true);
    write_value(json, name.ptr());
    json.member("\"value\"", level + 1, false);
    write_value(json, number.ptr());
    json.member("\"is_symbolic\"", level + 1, false);
    write_value(json, symbolic.ptr());
    json.line(level);
    json.raw('}');
    return true;
  }

 private:
  // A field (a new reference), or an invalid object when its slot is unset.
  static nb::object field(PyObject* record, const nb::object& name) {
    PyObject* found = PyObject_GetAttr(record, name.ptr());
    if (found == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      return {};
    }
    return nb::steal(found);
  }

  PyTypeObject* type_;
  nb::object name_ = interned("name"), value_ = interned("value"),
             is_symbolic_ = interned("is_symbolic");
};

class GateWriter {
 public:
  // `heads[k]` is the text of a gate of kind `members[k]` up to its targets' value.
  GateWriter(nb::handle record_class, nb::handle parameter_class, const nb::tuple& members,
             const nb::tuple& heads, nb::handle gate_text)
      : slots_(record_class),
        kinds_(members),
        parameters_(parameter_class),
        gate_text_(nb::borrow(gate_text)) {
    if (nb::len(heads) != heads_.size()) {
      throw std::invalid_argument("expected " + std::to_string(heads_.size()) +
                                  " gate heads, got " + std::to_string(nb::len(heads)));
    }
    for (std::size_t k = 0; k < heads_.size(); ++k) heads_[k] = utf8(heads[k].ptr());
  }

  // The gate list as the value of the document's "gates" member: "[]", or one gate per entry at
  // nesting level 2.
  nb::str write(nb::handle gates) {
    const Records items(gates, "gates");
    const Py_ssize_t count = items.size();
    if (count == 0) return nb::str("[]");
    json_.reserve(static_cast<std::size_t>(count) * 128);
    json_.raw('[');
    for (Py_ssize_t g = 0; g < count; ++g) {
      if (g > 0) json_.raw(',');
      json_.line(2);
      const nb::object gate = items.at(g);
      const std::size_t start = json_.size();
      if (!write_gate(gate.ptr())) {
        json_.truncate(start);
        const nb::object written = gate_text_(gate, 2);
        json_.raw(utf8(written.ptr()));
      }
    }
    items.unchanged();
    json_.line(1);
    json_.raw(']');
    return nb::str(json_.text().data(), json_.size());
  }

 private:
  // One gate at nesting level 2; false when some part is not of a shape written here. Nothing
  // here runs Python code, so the borrowed fields stay valid.
  bool write_gate(PyObject* gate) {
    if (!slots_.exact(gate)) return false;
    PyObject* kind = slots_.peek(gate, kGateType);
    PyObject* targets = slots_.peek(gate, kTargets);
    PyObject* controls = slots_.peek(gate, kControls);
    PyObject* parameters = slots_.peek(gate, kParameters);
    PyObject* name = slots_.peek(gate, kName);
    if (kind == nullptr || targets == nullptr || controls == nullptr || parameters == nullptr ||
        name == nullptr) {
      return false;
    }
    const std::int32_t code = kinds_.code_of(kind);
    if (code < 0 || !int_list(targets) || (controls != Py_None && !int_list(controls)) ||
        (name != Py_None && !PyUnicode_CheckExact(name)) ||
        (parameters != Py_None && !PyDict_CheckExact(parameters))) {
      return false;
    }
    json_.raw(heads_[static_cast<std::size_t>(code)]);
    write_int_list(json_, targets, 3);
    if (controls != Py_None) {
      json_.member("\"controls\"", 3, false);
      write_int_list(json_, controls, 3);
    }
    if (parameters != Py_None) {
      json_.member("\"parameters\"", 3, false);
      if (!write_parameters(parameters)) return false;
    }
    if (name != Py_None) {
      json_.member("\"name\"", 3, false);
      write_text(json_, name);
    }
    json_.line(2);
    json_.raw('}');
    return true;
  }

  // A gate's parameter map at nesting level 3: text keys, each value writable or a parameter
  // record.
  bool write_parameters(PyObject* parameters) {
    if (PyDict_GET_SIZE(parameters) == 0) {
      json_.raw("{}");
      return true;
    }
    json_.raw('{');
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool first = true;
    while (PyDict_Next(parameters, &position, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      if (!first) json_.raw(',');
      first = false;
      json_.line(4);
      write_text(json_, key);
      json_.raw(": ");
      if (writable(value)) {
        write_value(json_, value);
      } else if (!parameters_.write(json_, value, 4)) {
        return false;
      }
    }
    json_.line(3);
    json_.raw('}');
    return true;
  }

  RecordSlots slots_;
  KindMembers kinds_;
  ParameterWriter parameters_;
  nb::object gate_text_;
  std::array<std::string_view, passes::kGateKindCount> heads_;
  JsonText json_;
};

// The registry as the value of the document's "parameters" member, or None unless it is a dict
// of text names to parameter records of exactly the class with writable fields. Reading the
// records runs no Python code, so the dict cannot change while it is read.
nb::object registry_json(nb::handle registry, nb::handle parameter_class) {
  if (!PyDict_CheckExact(registry.ptr())) return nb::none();
  if (PyDict_GET_SIZE(registry.ptr()) == 0) return nb::str("{}");
  const ParameterWriter parameters(parameter_class);
  JsonText json;
  json.raw('{');
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* entry = nullptr;
  bool first = true;
  while (PyDict_Next(registry.ptr(), &position, &name, &entry)) {
    if (!PyUnicode_CheckExact(name)) return nb::none();
    if (!first) json.raw(',');
    first = false;
    json.line(2);
    write_text(json, name);
    json.raw(": ");
    if (!parameters.write(json, entry, 2)) return nb::none();
  }
  json.line(1);
  json.raw('}');
  return nb::str(json.text().data(), json.size());
}

}  // namespace

void bind_gate_json(nb::module_ m) {
  m.def(
      "gates_json",
      [](nb::handle gates, nb::handle record_class, nb::handle parameter_class, nb::tuple kinds,
         nb::tuple heads, nb::handle gate_text) {
        return GateWriter(record_class, parameter_class, kinds, heads, gate_text).write(gates);
      },
      nb::arg("gates"), nb::arg("record_class"), nb::arg("parameter_class"), nb::arg("kinds"),
      nb::arg("heads"), nb::arg("gate_text"),
      "JSON text of a gate list as the value of a circuit document's \"gates\" member (indent "
      "2). heads[k] is the text of a gate of kinds[k] up to its targets' value; a gate of another "
      "shape is written by gate_text(gate, 2).");

  m.def("registry_json", &registry_json, nb::arg("registry"), nb::arg("parameter_class"),
        "JSON text of a parameter registry as the value of a circuit document's \"parameters\" "
        "member (indent 2), or None when an entry is not a plain parameter record.");
}

}  // namespace orvessa::bindings
