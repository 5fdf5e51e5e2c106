// Asynchronous runtime: per-qubit Z expectation values of a counts map.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "orvessa/runtime/counts_expectations.hpp"

namespace orvessa::bindings {
namespace {

// Keys of a counts map as views the engine reads one byte per qubit. An ASCII key is viewed in
// place (the map keeps it alive for the call); any other key is rewritten as '0' for a '0'
// character and '1' for every other one, so character q stays byte q.
struct KeyViews {
  std::vector<std::string_view> views;
  std::deque<std::string> rewritten;
};

void add_key(KeyViews& keys, nb::handle key) {
  if (!nb::isinstance<nb::str>(key)) {
    throw nb::type_error(
        ("counts key " + std::string(nb::repr(key).c_str()) + " is not a bit string").c_str());
  }
  PyObject* text = key.ptr();
  if (PyUnicode_IS_ASCII(text)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) throw nb::python_error();
    keys.views.emplace_back(data, static_cast<std::size_t>(size));
    return;
  }
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  std::string& bits = keys.rewritten.emplace_back(static_cast<std::size_t>(length), '1');
  for (Py_ssize_t i = 0; i < length; ++i) {
    if (PyUnicode_READ(kind, data, i) == '0') bits[static_cast<std::size_t>(i)] = '0';
  }
  keys.views.emplace_back(bits);
}

// A count as a double: any real number (NumPy scalars included); text and bytes are refused
// rather than parsed, as is anything float() refuses.
double count_value(nb::handle key, nb::handle value) {
  PyObject* object = value.ptr();
  if (PyFloat_Check(object)) return PyFloat_AS_DOUBLE(object);
  if (PyLong_Check(object)) {
    const double result = PyLong_AsDouble(object);
    if (result == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return result;
  }
  if (!PyUnicode_Check(object) && !PyBytes_Check(object) && !PyByteArray_Check(object) &&
      PyNumber_Check(object)) {
    PyObject* converted = PyNumber_Float(object);
    if (converted == nullptr) throw nb::python_error();
    const double result = PyFloat_AS_DOUBLE(converted);
    Py_DECREF(converted);
    return result;
  }
  throw nb::type_error(("count of key " + std::string(nb::repr(key).c_str()) +
                        " is not a number (got " +
                        std::string(nb::type_name(value.type()).c_str()) + ")")
                           .c_str());
}

}  // namespace

void bind_runtime(nb::module_ m) {
  m.def(
      "z_expectations",
      [](nb::dict counts, double total_shots) {
        KeyViews keys;
        std::vector<double> values;
        keys.views.reserve(counts.size());
        values.reserve(counts.size());
        for (auto [key, value] : counts) {
          add_key(keys, key);
          values.push_back(count_value(key, value));
        }
        std::vector<double> z;
        {
          nb::gil_scoped_release release;
          z = runtime::z_expectations(keys.views, values, total_shots);
        }
        const std::size_t n = z.size();
        return from_vector(std::move(z), {n});
      },
      nb::arg("counts"), nb::arg("total_shots"),
      "Per-qubit <Z> of a counts map (character q is qubit q, '0' reads 0, any other 1), clamped "
      "to [-1, 1] with NaN kept.");
}

}  // namespace orvessa::bindings
