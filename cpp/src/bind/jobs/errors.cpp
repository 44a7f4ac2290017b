// Root cause of a failure (see vmp/bind/jobs/errors.hpp).
#include "vmp/bind/jobs/errors.hpp"

#include <string>
#include <vector>

#include "vmp/py.hpp"

namespace vmp {
namespace jobs {

namespace {

// Java cause chains are short; the bound only guards against a chain that loops.
const int kMaxCauses = 64;
const char* const kTracebackHeader = "Traceback (most recent call last):";
const char* const kMissingModule = "ModuleNotFoundError: No module named '";

// `str(value)` as UTF-8, unreadable characters escaped; "" when `str` itself fails.
std::string safe_text(py::handle value) {
  if (value.is_none()) return "";
  PyObject* text = PyObject_Str(value.ptr());
  if (!text) {
    PyErr_Clear();
    return "";
  }
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
  Py_DECREF(text);
  if (!bytes) {
    PyErr_Clear();
    return "";
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  lines.push_back(text.substr(start));
  return lines;
}

std::string first_line(const std::string& text) {
  for (const std::string& line : split_lines(text)) {
    std::string trimmed = trim(line);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A class of the module `module` when that module is loaded; None otherwise (nothing is
// imported: an error of a module never loaded cannot be an instance of its classes).
py::object loaded_class(const char* module, const char* name) {
  py::dict modules = vmp::import_attr("sys", "modules");
  if (!modules.contains(module)) return py::none();
  return py::getattr(modules[module], name, py::none());
}

bool is_instance(py::handle value, py::handle cls) {
  if (cls.is_none()) return false;
  int r = PyObject_IsInstance(value.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// The error text that the closing lines of a Python traceback give (the last traceback's
// exception line and what follows it); the first non-empty line when there is no traceback.
std::string traceback_error(const std::string& report) {
  std::vector<std::string> lines = split_lines(report);
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (trim(lines[i]) == kTracebackHeader) header = i;
  if (header == lines.size()) return first_line(report);
  // Frames and their source lines are indented; the error starts at the first line that is not.
  std::size_t start = header + 1;
  while (start < lines.size() &&
         (lines[start].empty() || lines[start][0] == ' ' || lines[start][0] == '\t'))
    ++start;
  std::string text;
  for (std::size_t i = start; i < lines.size(); ++i) text += (text.empty() ? "" : "\n") + lines[i];
  text = trim(text);
  if (text.empty()) return first_line(report);
  if (starts_with(text, kMissingModule)) {
    std::size_t begin = std::string(kMissingModule).size();
    std::size_t end = text.find('\'', begin);
    if (end != std::string::npos)
      return "the executors cannot import " + text.substr(begin, end - begin) +
             ": install the package on every worker";
  }
  return text;
}

// Spark's own messages read well alone; other Java errors ("Connection refused") need their
// class to make sense.
std::string java_error_text(py::handle java_error) {
  std::string cls = safe_text(java_error.attr("getClass")().attr("getName")());
  std::string message = first_line(safe_text(java_error.attr("getMessage")()));
  while (!message.empty() && (message.back() == ';' || message.back() == ' ')) message.pop_back();
  std::string simple = cls.substr(cls.rfind('.') == std::string::npos ? 0 : cls.rfind('.') + 1);
  if (message.empty()) return simple;
  if (starts_with(cls, "org.apache.spark.")) return message;
  return simple + ": " + message;
}

// The deepest cause of a Java error, or the Python worker's error on the way down.
std::string java_root(py::handle java_error) {
  py::object current = py::reinterpret_borrow<py::object>(java_error);
  py::object deepest = current;
  for (int depth = 0; depth < kMaxCauses && !current.is_none(); ++depth) {
    std::string cls = safe_text(current.attr("getClass")().attr("getName")());
    if (cls == "org.apache.spark.api.python.PythonException")
      return traceback_error(safe_text(current.attr("getMessage")()));
    deepest = current;
    current = current.attr("getCause")();
  }
  return java_error_text(deepest);
}

std::string read_root_cause(py::handle error) {
  py::object captured = loaded_class("pyspark.errors.exceptions.captured", "CapturedException");
  if (is_instance(error, captured)) {
    py::object origin = py::getattr(error, "_origin", py::none());
    if (is_instance(error, loaded_class("pyspark.errors.exceptions.captured", "PythonException")) ||
        origin.is_none())
      return traceback_error(safe_text(py::getattr(error, "desc", py::none())));
    return java_root(origin);
  }
  if (is_instance(error, loaded_class("py4j.protocol", "Py4JJavaError")))
    return java_root(error.attr("java_exception"));
  if (is_instance(error, loaded_class("py4j.protocol", "Py4JError")))
    return first_line(safe_text(error));
  return trim(safe_text(error));
}

}  // namespace

std::string root_cause(py::handle error) {
  std::string cause;
  try {
    cause = read_root_cause(error);
  } catch (py::error_already_set& e) {
    // A cause that cannot be read (the JVM gone, a broken error object) is no new failure.
    if (!vmp::is_exception(e)) throw;
    cause = first_line(safe_text(error));
  }
  if (cause.empty()) cause = safe_text(py::type::handle_of(error).attr("__name__"));
  return cause;
}

}  // namespace jobs
}  // namespace vmp
