// LIME explanations of image predictions: image cells (HDF5 cells through a reader process),
// segmentation choice, the scoring wrapper with its label bookkeeping, label choice, and the
// response with base64 PNG outcome images.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
// Python's headers come first: they set the feature macros of the system headers.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "vmp/explainers.hpp"
#include "vmp/image/cells.hpp"
#include "vmp/image/frames.hpp"
#include "vmp/image/kernels.hpp"
#include "vmp/py.hpp"

namespace py = pybind11;

namespace {

// Bound in the module's init before imports and classes are added; every globals("...") lookup in
// this file resolves through it.
vmp::ModuleGlobals globals;

const char* const kClass = "ImageLimeExplainer";
const char* const kInvalidImage = "The input image is not valid. Please enter a valid input image";
const char* const kBadShape =
    "Input image data is not in heightxwidthx1 or heightxwidthx3 format. Please enter a valid "
    "input";
const char* const kAllZeroWeights =
    "Unable to generate an explanation as the feature weights are all zeros";
// Upper limit on the segment count asked of the segmentation; a larger features_count is clamped
// to it.
constexpr long kMaxSegments = 200;

using vmp::borrow;
using vmp::builtin;
using vmp::dict_of;
using vmp::get;

// A copy of the Python function `fn` whose global `name` is `replacement`, so one call site
// runs the dependency's own code without a side channel (a progress bar, a log line) while
// every other caller of the dependency keeps it. Anything but a plain function is returned as
// it is. The last copy made is kept for the next call with the same function.
struct QuietCopy {
  // Both are strong references owned by the cache. The source is held so its address cannot be
  // reused by another function and then match the pointer check by accident.
  PyObject* source = nullptr;
  PyObject* copy = nullptr;
};

// Returns the cached copy when fn is the same object as last time. The globals dict is copied, so
// only the copy sees replacement under name; code, defaults and closure stay shared with the
// original. A function whose globals lack name is returned unchanged and is not cached.
py::object quiet_copy(QuietCopy& cache, py::handle fn, const char* name, py::handle replacement) {
  py::object types = globals("types");
  if (!py::isinstance(fn, types.attr("FunctionType"))) return borrow(fn);
  if (cache.source == fn.ptr()) return borrow(cache.copy);
  py::dict fn_globals = fn.attr("__globals__").attr("copy")();
  if (!fn_globals.contains(name)) return borrow(fn);
  fn_globals[name] = replacement;
  py::object copy = types.attr("FunctionType")(fn.attr("__code__"), fn_globals, fn.attr("__name__"),
                                               fn.attr("__defaults__"), fn.attr("__closure__"));
  copy.attr("__kwdefaults__") = fn.attr("__kwdefaults__");
  copy.attr("__qualname__") = fn.attr("__qualname__");
  // The previous pair is released only now, after the new copy was built, so a failure above
  // leaves the old cache intact.
  Py_XDECREF(cache.source);
  Py_XDECREF(cache.copy);
  cache.source = py::object(borrow(fn)).release().ptr();
  cache.copy = copy.inc_ref().ptr();
  return copy;
}

py::object passthrough_progress() {
  // Created once and never released. It returns the iterable it is given, so a loop over
  // tqdm(iterable, ...) walks the same items without drawing a bar.
  static PyObject* fn =
      py::cpp_function([](py::object iterable, py::args, py::kwargs) { return iterable; },
                       py::name("no_progress"))
          .release()
          .ptr();
  return borrow(fn);
}

py::object silent_warning() {
  // Accepts any arguments and does nothing, standing in for a warning call.
  static PyObject* fn =
      py::cpp_function([](py::args, py::kwargs) {}, py::name("no_warning")).release().ptr();
  return borrow(fn);
}

// ---------------------------------------------------------------------------------------
// Construction, support, settings

void explainer_init(py::object self, py::object explain_config) {
  // The base initialiser runs first. is3d stays False until is_valid_scoring_input sees a
  // three-channel image, and the label fields stay none until the first scoring call.
  globals("BaseExplainer").attr("__init__")(self, explain_config);
  py::setattr(self, "is3d", py::bool_(false));
  py::setattr(self, "possible_predictions", py::none());
  py::setattr(self, "label_map", py::none());
}

bool is_supported(py::object self) { return vmp::configured_for(globals, self, "IMAGE", "LIME"); }

// Supplied (not none, false, zero or empty): |int(value)|; otherwise the default.
py::object count_setting(py::handle value, long default_value) {
  // For example, "-25" gives 25, while None, 0 and "" give the default.
  if (!vmp::truthy(value)) return py::int_(default_value);
  return builtin("abs")(builtin("int")(value));
}

void initialize(py::object self) {
  // Requires exactly one feature column. The features_count and perturbations_count assignments
  // below go through properties, so a missing or zero value becomes 10 or 1000.
  py::object config = self.attr("config");
  py::object features = config.attr("features");
  if (vmp::length(features) != 1)
    vmp::raise_value_error(
        "There are more than one feature column. Please provide only one feature column.");
  py::setattr(self, "feature", features[py::int_(0)]);
  py::object parameters = get(config.attr("parameters"), py::str("lime"));
  if (!vmp::truthy(parameters)) parameters = py::dict();
  py::setattr(self, "features_count", get(parameters, py::str("features_count")));
  py::setattr(self, "perturbations_count", get(parameters, py::str("perturbations_count")));
  // LIME selects no superpixels at all without a mode, so an absent mode means "auto".
  py::object selection = get(parameters, py::str("feature_selection"));
  py::setattr(self, "feature_selection", selection.is_none() ? py::str("auto") : selection);
  py::setattr(self, "image_segment_algo", get(parameters, py::str("image_segment_algo")));
}

// ---------------------------------------------------------------------------------------
// Frame, meta values, image cells, encoding

py::object prepare_data(py::object self, py::object data) {
  return data[vmp::record_columns(self.attr("config"))];
}

py::object get_meta_values(py::object self, py::object data_row) {
  return vmp::meta_values_frame(self.attr("config"), data_row);
}

// ---------------------------------------------------------------------------------------
// HDF5 image cells: the HDF5 library parses cells only in a freshly started reader process (a
// crash or a hang there is that cell's invalid image, not the caller's end), which answers where
// the pixels lie; they are decoded here from the cell's own bytes, every size checked. One reader
// serves the process's cells one after another and is replaced whenever it dies, hangs or
// answers anything but a layout.

const char* const kCellReader =
    "vantel_metrics_plugin.metrics.explainability.explainers.lime.image_cell_reader";
// Loads the reader from its file, so the child runs the very build the caller runs.
const char* const kCellReaderEntry =
    "import importlib.util, sys\n"
    "spec = importlib.util.spec_from_file_location('image_cell_reader', sys.argv[1])\n"
    "module = importlib.util.module_from_spec(spec)\n"
    "spec.loader.exec_module(module)\n"
    "module.serve(int(sys.argv[2]))\n";
// Time allowed for a fresh reader to import its modules and send its "ready" frame.
constexpr int kReaderStartMilliseconds = 60 * 1000;
constexpr int kCellMilliseconds = 30 * 1000;
// An answer larger than 1 << 28 bytes (256 MiB) is taken as a broken reader and is never read.
constexpr std::uint64_t kMaxAnswerBytes = 1ULL << 28;

// The message names the bounds, taken from kMaxImageSide and kMaxImageElements.
[[noreturn]] void raise_too_large() {
  const std::string side = std::to_string(vmp::image::kMaxImageSide);
  vmp::raise(PyExc_Exception, std::string(kInvalidImage) + " of at most " + side + " x " + side +
                                  " pixels and " + std::to_string(vmp::image::kMaxImageElements) +
                                  " values");
}

// Shared by all threads of the process. lock serialises every use, and process is a strong
// reference to the Popen. The two descriptors are the Popen's own pipe ends, valid only while
// process is set. exit_hook keeps the atexit handler from being registered twice.
struct ReaderProcess {
  std::mutex lock;
  PyObject* process = nullptr;  // subprocess.Popen
  long owner = 0;               // the process that started it; a fork's copy is not ours to use
  int to_child = -1, from_child = -1;
  bool exit_hook = false;
};

ReaderProcess* the_reader = nullptr;

// A fork's child starts with a free lock and no reader: the thread that held the lock, and the
// reader with its pipes, stay the parent's. The child never releases its copy of the parent's
// Popen, so nothing there closes these descriptors a second time.
void forget_reader_in_child() {
  ReaderProcess& reader = *the_reader;
  // The lock is rebuilt in place rather than unlocked: in the child only the forking thread
  // exists, so a lock held by another parent thread would never be released.
  new (&reader.lock) std::mutex;
  reader.process = nullptr;
  if (reader.to_child >= 0) close(reader.to_child);
  if (reader.from_child >= 0) close(reader.from_child);
  reader.to_child = reader.from_child = -1;
}

ReaderProcess& reader_process() {
  // A function-local static runs its initialiser once even with several threads. So the fork
  // handler is registered once, and the_reader is set before that handler can ever run.
  static const bool made = [] {
    the_reader = new ReaderProcess;  // outlives the interpreter's teardown
    pthread_atfork(nullptr, nullptr, forget_reader_in_child);
    return true;
  }();
  (void)made;
  return *the_reader;
}

long current_pid() { return static_cast<long>(getpid()); }

// Done means the step completed. Closed means the pipe ended, failed or sent an oversized frame.
// Late means the deadline passed.
enum class Exchange { Done, Closed, Late };

using Deadline = std::chrono::steady_clock::time_point;

Deadline deadline_in(int milliseconds) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

// Waits until `fd` is ready for `events`: Done, Closed on a poll failure, Late past `deadline`.
Exchange wait_for(int fd, short events, Deadline deadline) {
  // The time left is recomputed each turn, so retries after EINTR never extend the deadline. A
  // hang-up also reports ready; the read or write that follows then sees the end and reports
  // Closed.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Exchange::Late;
    pollfd ready{fd, events, 0};
    const int r = poll(&ready, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Exchange::Closed;
    if (r == 0) return Exchange::Late;
    return Exchange::Done;
  }
}

// Writes all of `data` to the reader's non-blocking pipe by `deadline`: a stopped reader must not
// hold the caller (and the reader lock) for ever. A closed pipe must not raise SIGPIPE in the
// caller's process, so the signal is held back for this thread and any pending one dropped.
Exchange write_all(int fd, const char* data, std::size_t size, Deadline deadline) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  Exchange r = Exchange::Done;
  std::size_t done = 0;
  while (done < size) {
    r = wait_for(fd, POLLOUT, deadline);
    if (r != Exchange::Done) break;
    const ssize_t n = write(fd, data + done, size - done);
    // A full pipe (EAGAIN) goes back to waiting on the deadline, since the descriptor is
    // non-blocking.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      r = Exchange::Closed;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (r == Exchange::Closed) {
    // A zero timeout only collects SIGPIPE signals already pending, so none is delivered when the
    // old mask is restored below.
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return r;
}

Exchange write_frame(int fd, const std::string& payload, Deadline deadline) {
  const std::string header = vmp::image::frame_header(payload.size());
  const Exchange r = write_all(fd, header.data(), header.size(), deadline);
  // Header and payload share one deadline; a failure writing the header skips the payload.
  return r == Exchange::Done ? write_all(fd, payload.data(), payload.size(), deadline) : r;
}

// Each wait and each read is bounded by the same deadline, so a reader that sends part of a frame
// and stops still ends the exchange as Late.
Exchange read_exactly(int fd, char* data, std::size_t size, Deadline deadline) {
  std::size_t done = 0;
  while (done < size) {
    const Exchange r = wait_for(fd, POLLIN, deadline);
    if (r != Exchange::Done) return r;
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Exchange::Closed;
    done += static_cast<std::size_t>(n);
  }
  return Exchange::Done;
}

Exchange read_frame(int fd, std::string& payload, Deadline deadline) {
  unsigned char header[vmp::image::kFrameHeaderBytes];
  Exchange r = read_exactly(fd, reinterpret_cast<char*>(header), sizeof header, deadline);
  if (r != Exchange::Done) return r;
  const std::uint64_t size = vmp::image::frame_size(header);
  // An oversized size header is handled as a broken pipe, so the caller stops this reader instead
  // of allocating the payload.
  if (size > kMaxAnswerBytes) return Exchange::Closed;
  payload.assign(static_cast<std::size_t>(size), '\0');
  return read_exactly(fd, payload.data(), payload.size(), deadline);
}

// Ends the reader (kill: at once) and forgets it; its exit code, or none.
py::object stop_reader(ReaderProcess& reader, bool kill) {
  if (!reader.process) return py::none();
  // The stolen reference is released when process goes out of scope. The descriptors are cleared
  // first, because they belong to the Popen's file objects.
  py::object process = py::reinterpret_steal<py::object>(reader.process);
  reader.process = nullptr;
  reader.to_child = reader.from_child = -1;
  if (reader.owner != current_pid()) {
    // release() drops the pointer without a decrement, leaving the parent's Popen untouched.
    process.release();  // a fork's copy: the process belongs to the parent
    return py::none();
  }
  try {
    if (kill) process.attr("kill")();
    // Closing stdin ends the reader's input, so a reader that was not killed leaves its loop on
    // its own.
    process.attr("stdin").attr("close")();
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
  }
  py::object code;
  // A reader that does not end within 5 s is killed and then waited for without a limit.
  try {
    code = process.attr("wait")(py::arg("timeout") = 5);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    process.attr("kill")();
    code = process.attr("wait")();
  }
  process.attr("stdout").attr("close")();
  return code;
}

// The reader also gets this process's id: it ends when its parent is no longer this process.
py::list reader_command() {
  // Under -c, sys.argv[1] is the reader's file and sys.argv[2] this process's id, as
  // kCellReaderEntry reads them. -I runs the interpreter isolated from the caller's PYTHON
  // environment variables and user site directory.
  py::object executable = globals("sys").attr("executable");
  if (!vmp::truthy(executable))
    vmp::raise(PyExc_RuntimeError, "No Python interpreter is known to run the image cell reader");
  py::list argv;
  argv.append(executable);
  argv.append("-I");
  argv.append("-c");
  argv.append(kCellReaderEntry);
  argv.append(vmp::import(kCellReader).attr("__file__"));
  // This id is what the reader compares with its parent. A reader started by a forked child gets
  // the child's own id.
  argv.append(py::str(std::to_string(current_pid())));
  return argv;
}

// Only what the interpreter and h5py need: an HDF5 fault on a hostile cell must find none of the
// caller's credentials or secrets in the reader's environment.
py::dict reader_environment() {
  py::dict env;
  // A fixed C locale keeps the reader's text handling independent of the caller's settings.
  env["LC_ALL"] = "C";
  env["OPENBLAS_NUM_THREADS"] = "1";  // the reader does no arithmetic: no thread pools
  env["OMP_NUM_THREADS"] = "1";
  // Where the loader finds the interpreter's own libraries, as it found them for the caller.
  py::object libraries = globals("os").attr("environ").attr("get")("LD_LIBRARY_PATH");
  if (!libraries.is_none()) env["LD_LIBRARY_PATH"] = libraries;
  return env;
}

// The reader could not start: its own words, from a run of the same command.
[[noreturn]] void raise_reader_failure() {
  py::object subprocess = globals("subprocess");
  // Re-runs the reader with empty input and reports the last non-blank line of its standard error,
  // such as "ImportError: x" from the end of a traceback. With no output, the exit code is
  // reported. If the run itself fails, for example on its 60 s timeout, that error's text is
  // reported.
  std::string why = "no answer";
  try {
    py::dict kw;
    kw["input"] = py::bytes();
    kw["capture_output"] = true;
    kw["timeout"] = 60;
    kw["env"] = reader_environment();
    py::object done = vmp::call(subprocess.attr("run"), py::make_tuple(reader_command()), kw);
    std::string err = py::bytes(done.attr("stderr"));
    const std::size_t end = err.find_last_not_of(" \r\n");
    if (end != std::string::npos) {
      const std::size_t line_end = err.find_last_of('\n', end);
      const std::size_t start = line_end == std::string::npos ? 0 : line_end + 1;
      why = err.substr(start, end + 1 - start);
    } else {
      why = "exit code " + vmp::str(done.attr("returncode"));
    }
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    why = vmp::str(e.value());
  }
  vmp::raise(PyExc_RuntimeError, "The image cell reader could not start: " + why);
}

// Starts a reader, records its pipe ends and waits for its "ready" frame. Its standard error goes
// to DEVNULL, which is why raise_reader_failure runs the command again to learn why a start
// failed.
void start_reader(ReaderProcess& reader) {
  py::object subprocess = globals("subprocess");
  py::dict kw;
  kw["stdin"] = subprocess.attr("PIPE");
  kw["stdout"] = subprocess.attr("PIPE");
  kw["stderr"] = subprocess.attr("DEVNULL");
  kw["env"] = reader_environment();
  py::object process = vmp::call(subprocess.attr("Popen"), py::make_tuple(reader_command()), kw);
  reader.process = process.inc_ref().ptr();
  reader.owner = current_pid();
  reader.to_child = py::int_(process.attr("stdin").attr("fileno")()).cast<int>();
  reader.from_child = py::int_(process.attr("stdout").attr("fileno")()).cast<int>();
  // Cells are written against the deadline, never waiting on a full pipe.
  const int flags = fcntl(reader.to_child, F_GETFL);
  // If the flag cannot be set, the reader is killed at once, since a blocking write could outlast
  // the cell's deadline.
  if (flags < 0 || fcntl(reader.to_child, F_SETFL, flags | O_NONBLOCK) < 0) {
    stop_reader(reader, true);
    vmp::raise(PyExc_OSError, "The image cell reader's pipe cannot be made non-blocking");
  }
  if (!reader.exit_hook) {
    // Registered once per process, on the first start. It stops the reader with a plain close and
    // wait, not a kill.
    globals("atexit").attr("register")(py::cpp_function([] {
      ReaderProcess& r = reader_process();
      // A thread still waiting for its answer keeps the reader; it ends with our pipes.
      std::unique_lock<std::mutex> guard(r.lock, std::try_to_lock);
      if (guard.owns_lock()) stop_reader(r, false);
    }));
    reader.exit_hook = true;
  }
  std::string ready;
  Exchange r;
  {
    // The GIL is released while waiting, so other Python threads keep running during the reader's
    // start.
    py::gil_scoped_release unlocked;
    r = read_frame(reader.from_child, ready, deadline_in(kReaderStartMilliseconds));
  }
  // Anything but a "ready" frame in time counts as a failed start. That includes a reader that
  // exits during its imports.
  if (r != Exchange::Done || ready != "ready") {
    stop_reader(reader, true);
    raise_reader_failure();
  }
}

// The reader's answer about `cell`: a layout, or the cell's error raised. One deadline covers
// both writing the cell and reading the answer.
py::dict read_cell_layout(const std::string& cell) {
  ReaderProcess& reader = reader_process();
  std::unique_lock<std::mutex> guard(reader.lock, std::defer_lock);
  {
    // The lock is taken without the GIL. Its holder takes the GIL while it works, so waiting for
    // the lock with the GIL held could deadlock.
    py::gil_scoped_release unlocked;
    guard.lock();
  }
  std::string text;
  // A second try only for a reader that had ended on its own, idle, before this cell came.
  for (int attempt = 0;; ++attempt) {
    // A reader copied from a parent process, or one that already ended, is discarded before use
    // and a fresh one started.
    if (reader.process &&
        (reader.owner != current_pid() ||
         !py::reinterpret_borrow<py::object>(reader.process).attr("poll")().is_none()))
      stop_reader(reader, true);
    if (!reader.process) start_reader(reader);
    Exchange r;
    {
      py::gil_scoped_release unlocked;
      const Deadline deadline = deadline_in(kCellMilliseconds);
      // The GIL is released for the whole exchange; the reader lock alone keeps other threads off
      // the pipes.
      r = write_frame(reader.to_child, cell, deadline);
      if (r == Exchange::Done) r = read_frame(reader.from_child, text, deadline);
    }
    if (r == Exchange::Done) break;
    py::object code = stop_reader(reader, true);
    // Exit code 0 with a closed pipe is an idle reader that ended on its own after the check
    // above; only that earns the one retry. Any other failure, such as a late answer or a crash,
    // makes the cell an invalid image.
    const bool idle_end = r == Exchange::Closed && !code.is_none() && code.equal(py::int_(0));
    if (!idle_end || attempt > 0) vmp::raise(PyExc_Exception, kInvalidImage);
  }
  // Text that is not JSON leaves answer empty, and it is then handled like the non-dict answers
  // below.
  py::object answer;
  try {
    answer = globals("json").attr("loads")(py::bytes(text));
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
  }
  if (!answer || !py::isinstance<py::dict>(answer)) {
    stop_reader(reader, true);
    vmp::raise(PyExc_Exception, kInvalidImage);
  }
  py::dict layout = answer;
  if (layout.contains("error") || layout.contains("invalid") || layout.contains("too_large"))
    stop_reader(reader, true);  // the next cell gets a reader no refused cell has touched
  // The lock is given up once the reader is no longer touched, before any of the errors below is
  // raised.
  guard.unlock();
  if (layout.contains("error")) {
    py::object error = layout["error"];
    // The reader sends its error tuple through JSON, so it arrives as a two-item list of kind and
    // message.
    if (!py::isinstance<py::list>(error) || vmp::length(error) != 2)
      vmp::raise(PyExc_Exception, kInvalidImage);
    const std::string kind = vmp::str(error[py::int_(0)]);
    vmp::raise(kind == "OSError" ? PyExc_OSError : PyExc_Exception, vmp::str(error[py::int_(1)]));
  }
  if (layout.contains("invalid")) vmp::raise(PyExc_Exception, kInvalidImage);
  if (layout.contains("too_large")) raise_too_large();
  return layout;
}

// What the child answers is checked as strictly as the cell itself.
std::uint64_t whole(py::handle value,
                    std::uint64_t most = std::numeric_limits<std::uint32_t>::max()) {
  // Bools are refused even though Python's bool is an int. Negative and too-large values make
  // PyLong_AsUnsignedLongLong raise and are refused as out of range. The default bound is 2^32 -
  // 1.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    throw vmp::image::InvalidCell("not a whole number");
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    throw vmp::image::InvalidCell("not a whole number in range");
  }
  if (v > most) throw vmp::image::InvalidCell("not a whole number in range");
  return v;
}

py::list list_entry(py::handle mapping, const char* key) {
  py::object value = get(mapping, key);
  if (!py::isinstance<py::list>(value)) throw vmp::image::InvalidCell(key);
  return value;
}

std::string text_entry(py::handle mapping, const char* key) {
  py::object value = get(mapping, key);
  if (!py::isinstance<py::str>(value)) throw vmp::image::InvalidCell(key);
  return value.cast<std::string>();
}

// validate=True makes characters outside the base64 alphabet an error instead of skipping them.
std::vector<std::uint8_t> base64_entry(py::handle mapping, const char* key) {
  py::bytes raw =
      globals("base64").attr("b64decode")(text_entry(mapping, key), py::arg("validate") = true);
  std::string bytes = raw;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::uint64_t> whole_list(py::handle values, std::uint64_t most) {
  if (!py::isinstance<py::list>(values)) throw vmp::image::InvalidCell("not a list");
  std::vector<std::uint64_t> out;
  for (py::handle v : values) out.push_back(whole(v, most));
  return out;
}

// The layout in the child's answer, and the dtype of the array it makes.
std::pair<vmp::image::CellLayout, std::string> parse_layout(const py::dict& answer) {
  using vmp::image::CellLayout;
  using vmp::image::ElementType;
  // Every entry is checked for type and range, and the dtype text is rebuilt from the type and
  // compared with the reader's. For example, kind "i" with order "<" and size 4 must come with
  // "<i4", and size 1 with "|i1", since NumPy writes single bytes without an order.
  CellLayout layout;
  // Extents, addresses and sizes bounded by this may take any 64-bit value; no other bound is
  // applied to them here.
  constexpr std::uint64_t kAnyOffset = std::numeric_limits<std::uint64_t>::max();
  layout.extent = whole_list(list_entry(answer, "shape"), kAnyOffset);
  py::object type = get(answer, "type");
  if (!py::isinstance<py::dict>(type)) throw vmp::image::InvalidCell("type");
  ElementType& t = layout.type;
  const std::string kind = text_entry(type, "kind"), order = text_entry(type, "order");
  // Element sizes above 16 bytes are refused.
  t.size = static_cast<std::size_t>(whole(get(type, "size"), 16));
  t.big_endian = order == ">";
  std::string dtype;
  if (kind == "i" || kind == "u") {
    t.kind = kind == "i" ? ElementType::Kind::Signed : ElementType::Kind::Unsigned;
    t.precision = static_cast<unsigned>(whole(get(type, "precision"), 64));
    t.offset = static_cast<unsigned>(whole(get(type, "offset"), 64));
    dtype = (t.size == 1 ? std::string("|") : order) + kind + std::to_string(t.size);
  } else if (kind == "f") {
    t.kind = ElementType::Kind::Float;
    dtype = order + "f" + std::to_string(t.size);
  } else if (kind == "b") {
    t.kind = ElementType::Kind::Bool;
    dtype = "|b1";
  } else {
    throw vmp::image::InvalidCell("element kind");
  }
  // An order other than these three fails here, even for bool, whose dtype text does not include
  // it.
  if ((order != "<" && order != ">" && order != "|") || text_entry(answer, "dtype") != dtype)
    throw vmp::image::InvalidCell("dtype");
  if (answer.contains("fill")) layout.fill = base64_entry(answer, "fill");
  const std::string storage = text_entry(answer, "storage");
  if (storage == "unallocated") {
    layout.storage = CellLayout::Storage::Unallocated;
  } else if (storage == "contiguous") {
    layout.storage = CellLayout::Storage::Contiguous;
    layout.address = whole(get(answer, "address"), kAnyOffset);
  } else if (storage == "compact") {
    layout.storage = CellLayout::Storage::Compact;
    layout.compact = base64_entry(answer, "data");
  } else if (storage == "chunked") {
    layout.storage = CellLayout::Storage::Chunked;
    layout.chunk = whole_list(list_entry(answer, "chunk"), kAnyOffset);
    for (py::handle f : list_entry(answer, "filters")) {
      if (!py::isinstance<py::list>(f) || vmp::length(f) != 2)
        throw vmp::image::InvalidCell("filter");
      vmp::image::Filter filter;
      // Filter ids are bounded to 16 bits and each filter value to 32 bits.
      filter.id = static_cast<unsigned>(whole(f[py::int_(0)], 65535));
      for (std::uint64_t v : whole_list(f[py::int_(1)], std::numeric_limits<std::uint32_t>::max()))
        filter.values.push_back(static_cast<unsigned>(v));
      layout.pipeline.push_back(std::move(filter));
    }
    for (py::handle c : list_entry(answer, "chunks")) {
      if (!py::isinstance<py::list>(c) || vmp::length(c) != 4)
        throw vmp::image::InvalidCell("chunk");
      vmp::image::StoredChunk chunk;
      chunk.origin = whole_list(c[py::int_(0)], kAnyOffset);
      // The skipped-filter mask must fit in 32 bits.
      chunk.skipped = static_cast<std::uint32_t>(whole(c[py::int_(1)]));
      chunk.address = whole(c[py::int_(2)], kAnyOffset);
      chunk.size = whole(c[py::int_(3)], kAnyOffset);
      layout.chunks.push_back(std::move(chunk));
    }
  } else {
    throw vmp::image::InvalidCell("storage");
  }
  return {std::move(layout), dtype};
}

// The reader only locates the pixels; the array is allocated and filled here from the same bytes,
// after the extent is checked against the image bound once more. Any malformed answer, unknown
// dtype or decoding failure becomes the same invalid-image Exception.
py::object decode_image_array(py::object, py::object encoded_image) {
  // Spark hands binary cells over as bytearray; the reader gets the bytes either way.
  const std::string bytes = py::bytes(builtin("bytes")(encoded_image));
  // read_cell_layout raises for refused, oversized or failed cells, so answer here describes a
  // layout.
  py::dict answer = read_cell_layout(bytes);
  std::pair<vmp::image::CellLayout, std::string> parsed;
  try {
    parsed = parse_layout(answer);
  } catch (const vmp::image::InvalidCell&) {
    vmp::raise(PyExc_Exception, kInvalidImage);
  } catch (py::error_already_set& e) {
    if (!vmp::is_exception(e)) throw;
    vmp::raise(PyExc_Exception, kInvalidImage);
  }
  const auto& layout = parsed.first;
  if (!vmp::image::within_image_bound(layout.extent)) raise_too_large();
  py::object numpy = globals("np");
  py::list shape;
  for (std::uint64_t n : layout.extent) shape.append(py::int_(n));
  py::array image;
  try {
    image = numpy.attr("empty")(py::tuple(shape), numpy.attr("dtype")(parsed.second));
  } catch (py::error_already_set& e) {
    // An element type that NumPy has no dtype for is the cell's fault, like any other.
    if (!vmp::is_exception(e)) throw;
    vmp::raise(PyExc_Exception, kInvalidImage);
  }
  try {
    // decode_cell works only on the C buffers, so the GIL is released; bytes and image keep that
    // memory alive throughout.
    py::gil_scoped_release unlocked;
    vmp::image::decode_cell(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                            layout, static_cast<std::uint8_t*>(image.mutable_data()));
  } catch (const vmp::image::InvalidCell&) {
    vmp::raise(PyExc_Exception, kInvalidImage);
  }
  return std::move(image);
}

// Sets is3d as a side effect. Shape (28, 28, 1) gives is3d False and returns True; (28, 28, 3)
// gives True and True; (28, 28, 4) gives False and False.
bool is_valid_scoring_input(py::object self, py::object test_data_point) {
  py::object shape = test_data_point.attr("shape");
  if (vmp::length(shape) != 3) return false;
  py::object channels = shape[py::int_(2)];
  py::setattr(self, "is3d", py::bool_(channels.equal(py::int_(3))));
  return channels.equal(py::int_(1)) || channels.equal(py::int_(3));
}

// Bytes and bytearray are decoded as HDF5 cells. Anything else is taken as an array and checked
// against the image bound and for empty axes. Either way, the image must then have at least two
// distinct values, ignoring NaN, and a valid channel count.
py::object get_input_image(py::object self, py::object test_instance) {
  py::object numpy = globals("np");
  py::object image;
  // Spark hands binary cells over as bytearray; both are the bytes of an HDF5 file.
  if (PyBytes_Check(test_instance.ptr()) || PyByteArray_Check(test_instance.ptr())) {
    py::dict kw;
    kw["encoded_image"] = test_instance;
    image = vmp::call(vmp::private_op(self, kClass, "decode_image_array"), py::tuple(), kw);
  } else {
    image = numpy.attr("asarray")(test_instance);
    std::vector<std::uint64_t> extent;
    for (py::handle n : image.attr("shape"))
      extent.push_back(py::int_(borrow(n)).cast<std::uint64_t>());
    if (!vmp::image::within_image_bound(extent)) raise_too_large();
    // An empty axis leaves no value to judge the image by, as for an empty cell.
    if (std::find(extent.begin(), extent.end(), 0) != extent.end())
      vmp::raise(PyExc_Exception, kInvalidImage);
  }
  std::string kind = py::str(image.attr("dtype").attr("kind"));
  // An all-NaN image holds no value at all; NaN != NaN must not let it pass.
  if ((kind == "f" || kind == "c") && vmp::length(image.attr("shape")) > 0 &&
      py::int_(image.attr("size")).cast<long long>() > 0 &&
      vmp::truthy(numpy.attr("all")(numpy.attr("isnan")(image))))
    vmp::raise(PyExc_Exception, kInvalidImage);
  py::object lowest = numpy.attr("nanmin")(image);
  py::object highest = numpy.attr("nanmax")(image);
  // A constant image, such as all zeros, has nanmin equal to nanmax and is refused.
  if (lowest.equal(highest)) vmp::raise(PyExc_Exception, kInvalidImage);
  if (!vmp::truthy(self.attr("is_valid_scoring_input")(image)))
    vmp::raise(PyExc_Exception, kBadShape);
  // squeeze drops every axis of length 1, so (28, 28, 1) becomes (28, 28), and gray2rgb then turns
  // it into (28, 28, 3).
  py::object squeezed = numpy.attr("squeeze")(image);
  // A three-channel image stays as it is; only images without a channel axis get three.
  if (vmp::length(squeezed.attr("shape")) != 3) squeezed = globals("gray2rgb")(squeezed);
  return numpy.attr("array")(squeezed);
}

// A non-uint8 array is cast directly when vmp::image::whole_bytes accepts all its values as
// doubles. Otherwise imageio's image_as_uint converts it, run through a copy whose _precision_warn
// does nothing. The PNG bytes are returned as base64 text.
py::str convert_to_base64(py::object, py::object image_array) {
  static QuietCopy quiet_conversion;
  py::object numpy = globals("np");
  py::object image = numpy.attr("asarray")(image_array);
  if (!py::object(image.attr("dtype")).equal(numpy.attr("uint8"))) {
    std::string kind = py::str(image.attr("dtype").attr("kind"));
    bool whole = false;
    if (kind.size() == 1 && std::string("biuf").find(kind[0]) != std::string::npos) {
      // forcecast converts any numeric dtype, bool included, into a contiguous double array for
      // the check.
      auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(image);
      if (!values) throw py::error_already_set();
      whole = vmp::image::whole_bytes(values.data(), static_cast<std::size_t>(values.size()));
    }
    if (whole) {
      image = image.attr("astype")(numpy.attr("uint8"));
    } else {
      py::object rule = vmp::import_attr("imageio.core.util", "image_as_uint");
      image = quiet_copy(quiet_conversion, rule, "_precision_warn", silent_warning())(image);
    }
  }
  // imageio is loaded by the first picture encoded, not with the module.
  py::object imageio = vmp::import("imageio");
  py::object png =
      imageio.attr("imwrite")(imageio.attr("RETURN_BYTES"), image, py::arg("format") = "png");
  return globals("base64").attr("b64encode")(png).attr("decode")("ascii");
}

// ---------------------------------------------------------------------------------------
// Segmentation

long distinct_segments(py::handle labels) {
  // The labels are cast to a contiguous int64 array, so the count works on one element type
  // whatever the segmentation returned.
  auto ids = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(labels);
  if (!ids) throw py::error_already_set();
  return static_cast<long>(
      vmp::image::count_distinct(ids.data(), static_cast<std::size_t>(ids.size())));
}

// Quickshift is tried with kernel sizes 4, 3, 2 and 1, and the first run whose label count exceeds
// num_segments is returned. With features_count 10, a kernel 4 giving 8 labels and a kernel 3
// giving 14 returns kernel 3. SLIC replaces it when named, or, with no algorithm named, when the
// kernel 1 run stayed below num_segments. Otherwise the kernel 1 run is returned.
py::object get_segmentation_fn(py::object self, py::object image) {
  // Compared as Python numbers first: the count has no upper bound.
  py::object features_count = self.attr("features_count");
  const long num_segments = features_count > py::int_(kMaxSegments)
                                ? kMaxSegments
                                : py::int_(features_count).cast<long>();
  py::object algo = self.attr("image_segment_algo");
  py::object segmentation = globals("SegmentationAlgorithm");
  py::object chosen = py::none();
  long kept_count = -1;
  if (algo.is_none() || algo.equal(py::str("quickshift"))) {
    for (int kernel_size : {4, 3, 2, 1}) {
      chosen = segmentation("quickshift", py::arg("kernel_size") = kernel_size,
                            py::arg("max_dist") = 200, py::arg("ratio") = 0.2,
                            py::arg("random_seed") = 7);
      kept_count = distinct_segments(chosen(image));
      if (kept_count > num_segments) return chosen;
    }
  }
  if ((algo.is_none() || algo.equal(py::str("slic"))) &&
      (kept_count < 0 || kept_count < num_segments)) {
    long n = num_segments;
    // When features_count is the package default, SLIC's target follows the image size: 0.7 times
    // the largest axis, capped at 100. So a 224 x 224 x 3 image asks for 70 segments and a 28 x 28
    // x 3 one for 19.
    if (globals("FEATURES_COUNT").equal(features_count)) {
      long largest = 0;
      for (py::handle extent : image.attr("shape"))
        largest = std::max(largest, py::int_(borrow(extent)).cast<long>());
      n = static_cast<long>(0.7 * static_cast<double>(std::min(largest, 100L)));
    }
    // LIME switches superpixels 0..n-1 off, so SLIC must number its segments from 0.
    chosen = segmentation("slic", py::arg("n_segments") = n, py::arg("start_label") = 0);
  }
  // Reached only for an algorithm name other than quickshift and slic.
  if (chosen.is_none())
    vmp::raise(PyExc_Exception,
               "No segmentation function was assigned for the image segmentation algorithm " +
                   vmp::str(algo) + ". Valid algorithms are quickshift and slic.");
  return chosen;
}

// ---------------------------------------------------------------------------------------
// Scoring wrapper and label map

py::object scoring_fn(py::object self, py::object data) {
  // Passes LIME's perturbed batch to the configured scoring function with the record's meta
  // values. Missing predictions are taken as each row's argmax. The distinct predictions and the
  // label map are refreshed on every call, so they describe the last batch scored.
  py::object numpy = globals("np");
  py::object batch = numpy.attr("asarray")(data);
  // A one-channel row is scored on one channel (LIME's three are equal), keeping the batch axis.
  if (!vmp::truthy(self.attr("is3d")))
    batch = batch.attr("__getitem__")(py::make_tuple(py::ellipsis(), py::slice(1, 2, 1)));
  auto [predictions, probabilities] =
      vmp::unpack_pair(self.attr("scoring_fn")(batch, self.attr("meta_values")));
  if (!predictions.is_none()) predictions = numpy.attr("asarray")(predictions);
  probabilities = numpy.attr("asarray")(probabilities);
  // For example, probabilities [[0.1, 0.9], [0.7, 0.3]] without predictions give predictions [1,
  // 0].
  if (predictions.is_none()) predictions = numpy.attr("argmax")(probabilities, py::arg("axis") = 1);
  py::setattr(self, "possible_predictions", numpy.attr("unique")(predictions).attr("tolist")());
  vmp::private_op(self, kClass, "set_label_map")(predictions, probabilities);
  return probabilities;
}

// The map starts empty on every call. It stays empty when the two lengths differ or the
// probabilities are not a 2-D numeric matrix. Otherwise each row's prediction maps to the column
// that vmp::image::unique_arg_max gives for that row. Rows where it gives a negative index add
// nothing, and a later row with the same prediction overwrites an earlier one.
void set_label_map(py::object self, py::object predictions, py::object probabilities) {
  py::dict label_map;
  py::setattr(self, "label_map", label_map);
  if (vmp::length(probabilities) != vmp::length(predictions)) return;
  py::object numpy = globals("np");
  py::object matrix = numpy.attr("asarray")(probabilities);
  std::string kind = py::str(matrix.attr("dtype").attr("kind"));
  if (vmp::length(matrix.attr("shape")) != 2 || kind.size() != 1 ||
      std::string("biuf").find(kind[0]) == std::string::npos)
    return;
  auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(matrix);
  if (!values) throw py::error_already_set();
  const std::size_t rows = static_cast<std::size_t>(values.shape(0)),
                    cols = static_cast<std::size_t>(values.shape(1));
  std::vector<long> best = vmp::image::unique_arg_max(values.data(), rows, cols);
  // The labels serve as dict keys, so a NumPy array is turned into plain Python values with tolist
  // first.
  py::list labels = py::isinstance<py::array>(predictions) ? py::list(predictions.attr("tolist")())
                                                           : py::list(builtin("list")(predictions));
  for (std::size_t r = 0; r < rows; ++r)
    if (best[r] >= 0) label_map[labels[r]] = py::int_(best[r]);
}

// ---------------------------------------------------------------------------------------
// Labels

// The probability cell as a sequence: JSON text is parsed.
py::object probability_vector(py::handle cell) {
  // A cell stored as JSON text, such as "[0.2, 0.8]", becomes a list; any other cell is used as it
  // is.
  if (PyUnicode_Check(cell.ptr())) return globals("json").attr("loads")(cell);
  return borrow(cell);
}

// Every index holding the largest probability is a label, so ties give several: [0.2, 0.4, 0.4]
// gives [1, 2].
py::list get_labels(py::object self, py::object data_row) {
  py::object vector =
      probability_vector(get(data_row, self.attr("config").attr("probability_column")));
  py::object numpy = globals("np");
  py::object top = builtin("max")(vector);
  py::object equal = numpy.attr("asarray")(vector).attr("__eq__")(top);
  return numpy.attr("argwhere")(equal).attr("flatten")().attr("tolist")();
}

// A single top label is used at once. On a tie, the label map from the last scoring call decides
// by the row's prediction. Failing that, LIME's first top label is used, then the first key of
// local_exp.
py::object get_label(py::object self, py::object data_row, py::object explanation) {
  py::list labels = vmp::private_op(self, kClass, "get_labels")(data_row);
  if (labels.size() == 1) return labels[0];
  py::object label_map = self.attr("label_map");
  py::object prediction = data_row[self.attr("config").attr("prediction_column")];
  if (!label_map.is_none() && vmp::contains(label_map, prediction)) return label_map[prediction];
  // LIME's image explanation names the labels it explained in `top_labels`, else in `local_exp`.
  py::object top = py::getattr(explanation, "top_labels", py::none());
  if (!top.is_none() && vmp::truthy(top)) return top[py::int_(0)];
  return builtin("next")(builtin("iter")(explanation.attr("local_exp")));
}

py::object get_others_label(py::object self, py::object data_row) {
  // Only for binary problems whose prediction was seen while scoring is the first other seen
  // prediction returned. For seen [0, 1] and prediction 1 that gives 0; every other case gives
  // "Others".
  py::object prediction = get(data_row, self.attr("config").attr("prediction_column"));
  py::object possible = self.attr("possible_predictions");
  if (py::object(self.attr("config").attr("problem_type"))
          .is(globals("ProblemType").attr("BINARY")) &&
      !possible.is_none() && vmp::contains(possible, prediction)) {
    for (py::handle p : possible)
      if (borrow(p).not_equal(prediction)) return borrow(p);
  }
  return py::str("Others");
}

// ---------------------------------------------------------------------------------------
// Superpixel selection and outcome images

// `weight >= 0` / `weight < 0`; a weight that does not compare with 0 is in neither list.
int weight_sign(py::handle weight) {
  // Each comparison is tried in turn. NaN is neither >= 0 nor < 0 and gives 0, as does a TypeError
  // from a value that cannot be compared; any other error propagates.
  for (int op : {Py_GE, Py_LT}) {
    PyObject* r = PyObject_RichCompare(weight.ptr(), py::int_(0).ptr(), op);
    if (!r) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return 0;
      }
      throw py::error_already_set();
    }
    py::object result = py::reinterpret_steal<py::object>(r);
    if (vmp::truthy(result)) return op == Py_GE ? 1 : -1;
  }
  return 0;
}

// Weights are split by sign in feature_weights' own order, without sorting. The threshold
// heuristic keeps ceil(20% of the signed weights) per side, at most 5: 12 signed weights keep 3 on
// each side, 30 keep 5. Any heuristic not named here keeps all.
py::tuple split_features(py::object self, py::object heuristic) {
  py::list positive, negative;
  for (py::handle pair : self.attr("feature_weights")) {
    py::object weight = vmp::unpack_pair(pair).second;
    const int sign = weight_sign(weight);
    if (sign > 0) positive.append(pair);
    if (sign < 0) negative.append(pair);
  }
  py::object heuristics = globals("ImageHeuristic");
  py::ssize_t limit = -1;
  if (heuristic.is(heuristics.attr("TOP_5_POSITIVE_TOP_5_NEGATIVE"))) {
    limit = 5;
  } else if (heuristic.is(heuristics.attr("TOP_5_POSITIVE_TOP_5_NEGATIVE_THRESHOLD"))) {
    const double total = static_cast<double>(positive.size() + negative.size());
    const auto threshold = static_cast<py::ssize_t>(std::ceil(0.2 * total));
    limit = threshold < 5 ? threshold : 5;
  }
  if (limit >= 0) {
    positive = positive[py::slice(0, limit, 1)];
    negative = negative[py::slice(0, limit, 1)];
  }
  return py::make_tuple(positive, negative);
}

// The segment map must match the leading axes of the image. channels is the number of values per
// pixel: a 28 x 28 x 3 image over a 28 x 28 map has 2352 / 784 = 3. The painted copy is then
// encoded through _convert_to_base64.
py::object get_outcome_image(py::object self, py::object features) {
  py::object numpy = globals("np");
  auto image = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
      self.attr("input_image_array"));
  auto segments = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
      self.attr("feature_matrix"));
  if (!image || !segments) throw py::error_already_set();
  std::vector<double> ids;
  // Segment ids are converted to doubles, the form vmp::image::paint_segments takes them in.
  for (py::handle pair : features) {
    py::object id = vmp::unpack_pair(pair).first;
    ids.push_back(py::float_(id).cast<double>());
  }
  // The segment map covers the image's leading axes, one id per pixel.
  bool aligned = segments.ndim() <= image.ndim();
  for (py::ssize_t axis = 0; aligned && axis < segments.ndim(); ++axis)
    aligned = segments.shape(axis) == image.shape(axis);
  if (!aligned)
    vmp::raise_value_error("The segment map does not match the explained image's height and width");
  const auto pixels = static_cast<std::size_t>(segments.size());
  // An empty segment map gives 0 channels instead of a division by zero.
  const std::size_t channels = pixels == 0 ? 0 : static_cast<std::size_t>(image.size()) / pixels;
  py::array_t<double> outcome(
      std::vector<py::ssize_t>(image.shape(), image.shape() + image.ndim()));
  vmp::image::paint_segments(segments.data(), image.data(), pixels, channels, ids,
                             outcome.mutable_data());
  return self.attr("_convert_to_base64")(outcome);
}

// ---------------------------------------------------------------------------------------
// Response

bool is_empty_cell(py::handle cell) {
  // Arrays are judged by size, since the truth of an array with several elements raises; other
  // sized cells are judged by their length.
  if (cell.is_none()) return true;
  if (py::isinstance<py::array>(cell)) return py::int_(cell.attr("size")).cast<long long>() == 0;
  if (py::hasattr(cell, "__len__")) return vmp::length(cell) == 0;
  return !vmp::truthy(cell);
}

// An empty list also counts as all zero, so an explanation with no weights raises the all-zero
// error.
bool weights_all_zero(const py::list& weights) {
  for (py::handle w : weights) {
    // A weight that is not a number counts as non-zero.
    if (!PyNumber_Check(w.ptr()) || vmp::truthy(w)) return false;
  }
  return true;
}

py::dict outcome_entry(py::object image, py::ssize_t total, py::ssize_t used) {
  py::dict entry;
  entry["full_image"] = image;
  entry["total_features"] = py::int_(total);
  entry["used_features"] = py::int_(used);
  return entry;
}

// Builds the response parts from LIME's explanation for the chosen label: the input image, one
// image each for the positive and negative superpixels, and the weight counts per sign. The image
// and segment arrays set here are what _split_features and _get_outcome_image read, so they must
// be set first.
py::tuple convert_from_db_format(py::object self, py::object data_row, py::object explanation) {
  py::object numpy = globals("np");
  py::object config = self.attr("config");
  py::object label = vmp::private_op(self, kClass, "get_label")(data_row, explanation);
  py::object image = numpy.attr("asarray")(explanation.attr("image"));
  std::string kind = py::str(image.attr("dtype").attr("kind"));
  // Integer and bool images become int64 and all others float64, so the stored image has one of
  // only two dtypes.
  const bool integral = kind == "b" || kind == "i" || kind == "u";
  py::setattr(self, "input_image_array",
              image.attr("astype")(integral ? numpy.attr("int64") : numpy.attr("float64")));
  py::setattr(
      self, "feature_matrix",
      numpy.attr("array")(explanation.attr("segments"), py::arg("dtype") = numpy.attr("int64")));

  py::object entry = py::none();
  // The label is found by equality over the entries; a label LIME did not explain raises
  // IndexError.
  for (auto item : py::dict(explanation.attr("local_exp"))) {
    if (borrow(item.first).equal(label)) {
      entry = borrow(item.second);
      break;
    }
  }
  if (entry.is_none()) vmp::raise(PyExc_IndexError, "list index out of range");
  py::list feature_weights, weights;
  py::object int_ = builtin("int");
  for (py::handle pair : entry) {
    auto [id, weight] = vmp::unpack_pair(pair);
    // Segment ids become Python ints; weights are kept as they are and also collected alone for
    // the checks below.
    feature_weights.append(py::make_tuple(int_(id), weight));
    weights.append(weight);
  }
  py::setattr(self, "feature_weights", feature_weights);
  // Raised before any image is painted or encoded.
  if (weights_all_zero(weights)) vmp::raise(PyExc_Exception, kAllZeroWeights);

  auto [positive, negative] = vmp::unpack_pair(self.attr("_split_features")());
  py::object positive_image = self.attr("_get_outcome_image")(py::arg("features") = positive);
  py::object negative_image = self.attr("_get_outcome_image")(py::arg("features") = negative);
  py::object input_image = self.attr("_convert_to_base64")(self.attr("input_image_array"));

  py::ssize_t total_positive = 0, total_negative = 0;
  // Totals count every weight of each sign, while used counts only those kept by _split_features.
  // Weights of neither sign appear only in the overall total.
  for (py::handle w : weights) {
    const int sign = weight_sign(w);
    total_positive += sign > 0;
    total_negative += sign < 0;
  }
  const py::ssize_t used_positive = vmp::length(positive), used_negative = vmp::length(negative);
  py::list input_features;
  input_features.append(outcome_entry(input_image, static_cast<py::ssize_t>(weights.size()),
                                      used_positive + used_negative));

  // Without a probability cell, the first outcome's probability is 0 and the second's 1. With a
  // vector such as [0.2, 0.8], they are 0.8 and 1 - 0.8.
  py::object probability = py::int_(0);
  py::object cell = get(data_row, config.attr("probability_column"));
  if (!is_empty_cell(cell)) probability = builtin("max")(probability_vector(cell));
  py::object others = vmp::private_op(self, kClass, "get_others_label")(data_row);
  py::object value = get(data_row, config.attr("prediction_column"));
  if (value.is_none()) value = py::str("positive");

  py::list predictions;
  for (int side = 0; side < 2; ++side) {
    py::dict outcome;
    py::list explanation_list;
    if (side == 0) {
      outcome["probability"] = probability;
      outcome["value"] = value;
      explanation_list.append(outcome_entry(positive_image, total_positive, used_positive));
    } else {
      outcome["probability"] = py::int_(1) - probability;
      outcome["value"] = others;
      explanation_list.append(outcome_entry(negative_image, total_negative, used_negative));
    }
    outcome["explanation"] = explanation_list;
    predictions.append(outcome);
  }
  return py::make_tuple(input_features, predictions);
}

// ---------------------------------------------------------------------------------------
// Records

// Runs LIME's own explainer quietly: its progress bar is swapped for a pass-through on this
// instance only, so its draws and batches are unchanged and other callers keep their bar.
void silence_progress(py::object explainer) {
  // data_labels is looked up on the class, and the quiet copy is bound to this explainer alone.
  // Nothing changes when the class has no such method or its globals have no tqdm.
  static QuietCopy quiet_labels;
  py::object method = py::getattr(py::type::of(explainer), "data_labels", py::none());
  if (method.is_none()) return;
  py::object quiet = quiet_copy(quiet_labels, method, "tqdm", passthrough_progress());
  if (quiet.is(method)) return;
  explainer.attr("data_labels") = globals("types").attr("MethodType")(quiet, explainer);
}

// The road of one record: its image through LIME into the response record.
py::object explained_record(py::object self, py::object data_row) {
  // Meta values are set before scoring, since scoring_fn passes them with every batch.
  py::setattr(self, "meta_values", vmp::record_meta_values(self, kClass, data_row));
  py::dict image_kw;
  image_kw["test_instance"] = data_row[self.attr("feature")];
  // This runs before explain_instance because its shape check sets is3d, which scoring_fn reads.
  py::object image =
      vmp::call(vmp::private_op(self, kClass, "get_input_image"), py::tuple(), image_kw);
  py::object segmentation_fn = vmp::private_op(self, kClass, "get_segmentation_fn")(image);
  py::object labels = vmp::private_op(self, kClass, "get_labels")(data_row);
  py::object explainer = globals("lime_image")
                             .attr("LimeImageExplainer")(
                                 py::arg("verbose") = false, py::arg("random_state") = 8,
                                 py::arg("feature_selection") = self.attr("feature_selection"));
  silence_progress(explainer);
  // LIME gets a fixed random_state. hide_color 0 fills the switched-off superpixels, and each
  // scoring call receives at most 100 perturbed images.
  py::object explanation = explainer.attr("explain_instance")(
      py::arg("image") = image,
      py::arg("classifier_fn") = vmp::private_op(self, kClass, "scoring_fn"),
      py::arg("labels") = labels, py::arg("hide_color") = 0, py::arg("batch_size") = 100,
      py::arg("segmentation_fn") = segmentation_fn,
      py::arg("num_samples") = self.attr("perturbations_count"));
  auto [input_features, predictions] =
      vmp::unpack_pair(self.attr("convert_from_db_format")(data_row, explanation));
  return globals("ImageExplainResponse")(py::arg("input_features") = input_features,
                                         py::arg("predictions") = predictions);
}

py::object explain_row(py::object self, py::object data_row) {
  // The record, or whatever vmp::lime_record_or_error makes of a failure, is serialised through
  // the response schema.
  py::object record =
      vmp::lime_record_or_error(globals, [&] { return explained_record(self, data_row); });
  return globals("ImageExplainResponseSchema")().attr("dump")(record);
}

py::list explain_data(py::object self, py::object data, py::object scoring) {
  return vmp::explain_records(self, data, scoring, vmp::private_op(self, kClass, "prepare_data"),
                              vmp::private_op(self, kClass, "explain_row"));
}

// ---------------------------------------------------------------------------------------
// Class

void define_explainer(py::module_& m) {
  // The two properties keep their values in the instance dict under _features_count and
  // _perturbations_count. Their setters apply count_setting with defaults 10 and 1000.
  vmp::ClassBuilder(m, kClass, py::make_tuple(globals("BaseExplainer")))
      .attr("__doc__", py::str("Class to compute lime explanation for image data."))
      .method("__init__", &explainer_init, py::arg("explain_config"))
      .method("is_supported", &is_supported)
      .method("initialize", &initialize)
      .property(
          "features_count", [](py::object self) { return dict_of(self)["_features_count"]; },
          [](py::object self, py::object v) {
            dict_of(self)["_features_count"] = count_setting(v, 10);
          })
      .property(
          "perturbations_count",
          [](py::object self) { return dict_of(self)["_perturbations_count"]; },
          [](py::object self, py::object v) {
            dict_of(self)["_perturbations_count"] = count_setting(v, 1000);
          })
      .method("explain_data", &explain_data, py::arg("data"), py::arg("scoring_fn"))
      .private_method("scoring_fn", &scoring_fn, py::arg("data"))
      .private_method("set_label_map", &set_label_map, py::arg("predictions"),
                      py::arg("probabilities"))
      .private_method("prepare_data", &prepare_data, py::arg("data"))
      .private_method("explain_row", &explain_row, py::arg("data_row"))
      .private_method("get_input_image", &get_input_image, py::arg("test_instance"))
      .method("convert_from_db_format", &convert_from_db_format, py::arg("data_row"),
              py::arg("explanation"))
      .private_method("get_meta_values", &get_meta_values, py::arg("data_row"))
      .private_method("get_labels", &get_labels, py::arg("data_row"))
      .private_method("get_segmentation_fn", &get_segmentation_fn, py::arg("image"))
      .private_method("decode_image_array", &decode_image_array, py::arg("encoded_image"))
      .method("is_valid_scoring_input", &is_valid_scoring_input, py::arg("test_data_point"))
      .method("_split_features", &split_features,
              py::arg("heuristic") = globals("ImageHeuristic").attr("DEFAULT"))
      .method("_get_outcome_image", &get_outcome_image, py::arg("features") = py::list())
      .method("_convert_to_base64", &convert_to_base64, py::arg("image_array"))
      .private_method("get_others_label", &get_others_label, py::arg("data_row"))
      .private_method("get_label", &get_label, py::arg("data_row"), py::arg("explanation"))
      .build();
}

// These bindings must exist before define_explainer runs, since it reads BaseExplainer and
// ImageHeuristic through globals.
void bind_imports(py::module_& m) {
  for (const char* module : {"atexit", "base64", "json", "os", "subprocess", "sys", "types"})
    vmp::bind_module(m, module, module);
  vmp::bind_module(m, "np", "numpy");
  vmp::bind_names(m, "vantel_metrics_plugin.common.utils.constants",
                  {"InputDataType", "ProblemType", "ExplainabilityMetricType"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.constants",
                  {"ImageHeuristic", "FEATURES_COUNT"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.entity.explain_response",
                  {"Error", "ErrorTarget", "LimeExplanation", "ImageExplainResponse",
                   "ImageExplainResponseSchema"});
  vmp::bind_names(m, "vantel_metrics_plugin.metrics.explainability.explainers.base_explainer",
                  {"BaseExplainer"});
  vmp::bind_names(m, "lime", {"lime_image"});
  vmp::bind_names(m, "lime.wrappers.scikit_image", {"SegmentationAlgorithm"});
  vmp::bind_names(m, "skimage.color", {"gray2rgb"});
}

}  // namespace

// Globals are bound first; the imports then fill them, and the class is defined last.
PYBIND11_MODULE(image_lime_explainer, m) {
  globals.bind(m);
  bind_imports(m);
  define_explainer(m);
}
