// The HDF5 side of reading image cells, run in a freshly started process of its own: the HDF5
// library is not safe on hostile bytes, so only this process lets it parse a cell. It reads cells
// from standard input and answers each, as JSON on standard output, with where the cell keeps its
// pixels (layout, element type, filters, chunk positions); the caller decodes the pixels itself,
// bounds each answer's time and replaces this process when it dies.
#include <pybind11/pybind11.h>
// Python's headers come first: they set the feature macros of the system headers.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vmp/image/cells.hpp"
#include "vmp/image/frames.hpp"
#include "vmp/py.hpp"
#include "vmp/sanitizer.hpp"

namespace py = pybind11;

namespace {

constexpr rlim_t kMemoryHeadroom = 1ULL << 30;

rlim_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  statm >> pages;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// CPU seconds for one cell (and for the start), well past the caller's 30 s wait for an answer:
// a reader spinning on a hostile cell ends even if nobody is left to end it.
constexpr rlim_t kCellCpuSeconds = 60;

void limit_cpu_time() {
  rusage used{};
  getrusage(RUSAGE_SELF, &used);
  const rlim_t spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
  rlimit cpu{};
  getrlimit(RLIMIT_CPU, &cpu);
  cpu.rlim_cur = spent + kCellCpuSeconds;
  if (cpu.rlim_max != RLIM_INFINITY && cpu.rlim_cur > cpu.rlim_max) cpu.rlim_cur = cpu.rlim_max;
  setrlimit(RLIMIT_CPU, &cpu);
}

void limit_resources() {
  rlimit core{0, 0};  // a crash on a hostile cell leaves no core file behind
  setrlimit(RLIMIT_CORE, &core);
  // ASan reserves terabytes of address space for its shadow memory; an address-space limit would
  // stop every run of the sanitizer build.
  if (!vmp::kAddressSanitized) {
    const rlim_t cap = address_space_in_use() + kMemoryHeadroom;
    rlimit memory{cap, cap};
    setrlimit(RLIMIT_AS, &memory);
  }
  limit_cpu_time();
}

// The caller's id, for the parent-death signal's handler.
pid_t caller = 0;

// The kernel sends the parent-death signal when the thread that started this process ends, as
// when its whole process ends: only the latter (this process has another parent) ends the reader.
void on_parent_end(int) {
  if (getppid() != caller) _exit(1);
}

// Never outlives the caller, and gains no privileges from anything it could run. False when the
// caller had already ended before the signal was armed.
bool bind_to_caller(long caller_pid) {
  caller = static_cast<pid_t>(caller_pid);
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  struct sigaction action{};
  action.sa_handler = on_parent_end;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &action, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGUSR1);
  return getppid() == caller;
}

constexpr int kIdleMilliseconds = 120 * 1000;

// Reads exactly `n` bytes; false at the end of the input.
bool read_exactly(int fd, char* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = read(fd, data + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    done += static_cast<std::size_t>(n);
  }
}

void write_frame(const std::string& payload) {
  write_all(1, vmp::image::frame_header(payload.size()) + payload);
}

// The next cell, or false when the caller closed the pipe or left it idle (the process ends).
bool read_frame(std::string& payload) {
  pollfd input{0, POLLIN, 0};
  int ready;
  do {
    ready = poll(&input, 1, kIdleMilliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  unsigned char header[vmp::image::kFrameHeaderBytes];
  if (!read_exactly(0, reinterpret_cast<char*>(header), sizeof header)) return false;
  const std::uint64_t size = vmp::image::frame_size(header);
  if (size > (1ULL << 34)) return false;
  payload.assign(static_cast<std::size_t>(size), '\0');
  return read_exactly(0, payload.data(), payload.size());
}

py::dict refusal(const char* why) {
  py::dict answer;
  answer["invalid"] = why;
  return answer;
}

py::str base64(py::handle data) {
  return vmp::import("base64").attr("b64encode")(data).attr("decode")("ascii");
}

// The element type as stored, or none when it is none that the decoder knows.
py::object element_type(py::handle h5t, py::handle dataset, const std::string& kind) {
  py::object tid = dataset.attr("id").attr("get_type")();
  const int type_class = tid.attr("get_class")().cast<int>();
  auto order = [&] {
    return tid.attr("get_order")().cast<int>() == h5t.attr("ORDER_BE").cast<int>() ? ">" : "<";
  };
  py::dict t;
  t["size"] = tid.attr("get_size")();
  if (type_class == h5t.attr("INTEGER").cast<int>()) {
    t["kind"] = tid.attr("get_sign")().cast<int>() == h5t.attr("SGN_NONE").cast<int>() ? "u" : "i";
    t["order"] = order();
    t["precision"] = tid.attr("get_precision")();
    t["offset"] = tid.attr("get_offset")();
    return std::move(t);
  }
  if (type_class == h5t.attr("FLOAT").cast<int>()) {
    // Only the standard layouts are stored as they are read; others would need conversion.
    for (const char* name : {"IEEE_F16LE", "IEEE_F16BE", "IEEE_F32LE", "IEEE_F32BE", "IEEE_F64LE",
                             "IEEE_F64BE", "NATIVE_LDOUBLE"}) {
      if (py::hasattr(h5t, name) && tid.attr("equal")(h5t.attr(name)).cast<bool>()) {
        t["kind"] = "f";
        t["order"] = order();
        return std::move(t);
      }
    }
    return py::none();
  }
  if (type_class == h5t.attr("ENUM").cast<int>() && kind == "b") {
    t["kind"] = "b";
    t["order"] = "|";
    return std::move(t);
  }
  return py::none();
}

// HDF5 lists the chunks through its index but reads each through a look-up by position; in a
// damaged cell the two can name other bytes, and then the cell has no one image. Each listed
// chunk must be what the read path finds, byte for byte. Ranges outside the cell or overlapping
// are left to the caller, which refuses them without a new reader; checked here they could cost
// reading far more than the cell.
bool read_path_agrees(py::handle id, const py::list& chunks, const std::string& cell) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (py::handle listed : chunks) {
    const auto at = listed[py::int_(2)].cast<std::uint64_t>();
    const auto size = listed[py::int_(3)].cast<std::uint64_t>();
    if (at > cell.size() || size > cell.size() - at) return true;
    ranges.emplace_back(at, at + size);
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return true;
  for (py::handle listed : chunks) {
    const auto at = listed[py::int_(2)].cast<std::size_t>();
    const auto size = listed[py::int_(3)].cast<std::size_t>();
    py::tuple found;
    try {
      found = id.attr("read_direct_chunk")(listed[py::int_(0)]);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      return false;
    }
    const py::object mask = listed[py::int_(1)];
    if (py::len(found) != 2 || !py::object(found[0]).equal(mask) ||
        !py::isinstance<py::bytes>(found[1]) ||
        found[1].cast<std::string>() != cell.substr(at, size))
      return false;
  }
  return true;
}

// Only a plain numeric dataset of rank 2 or 3, held inside the cell itself, is read: no link
// to another object or file, no external raw storage, no virtual layout, only the filters
// built into HDF5 (others would be loaded as plugins from disk), within the image bound.
py::dict describe(const std::string& cell) {
  py::object h5py = vmp::import("h5py");
  py::object h5t = h5py.attr("h5t"), h5d = h5py.attr("h5d");
  py::object file = h5py.attr("File")(vmp::import("io").attr("BytesIO")(py::bytes(cell)), "r");
  try {
    py::object link = file.attr("get")("data", py::arg("getlink") = true);
    if (!py::isinstance(link, h5py.attr("HardLink"))) return refusal("no hard link \"data\"");
    py::object dataset = file.attr("get")("data");
    if (!py::isinstance(dataset, h5py.attr("Dataset"))) return refusal("\"data\" is no dataset");
    py::object dtype = dataset.attr("dtype");
    std::string kind = py::str(dtype.attr("kind"));
    if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos)
      return refusal("not a numeric dataset");
    if (!dtype.attr("names").is_none() || !dtype.attr("subdtype").is_none())
      return refusal("not a plain numeric dataset");
    py::object shape = dataset.attr("shape");
    if (shape.is_none()) return refusal("no extent");
    const auto rank = py::len(shape);
    if (rank < 2 || rank > 3) return refusal("rank");
    if (dataset.attr("is_virtual").cast<bool>()) return refusal("virtual layout");
    py::object external = dataset.attr("external");
    if (!external.is_none() && py::len(external) > 0) return refusal("external storage");
    py::object plist = dataset.attr("id").attr("get_create_plist")();
    py::list filters;
    const int count = plist.attr("get_nfilters")().cast<int>();
    for (int i = 0; i < count; ++i) {
      py::tuple filter = plist.attr("get_filter")(i);
      const long code = filter[0].cast<long>();
      if (!((code >= 1 && code <= 6) || code == 32000)) return refusal("filter plugin");
      filters.append(py::make_tuple(filter[0], filter[2]));
    }
    std::vector<std::uint64_t> extent;
    for (py::handle n : shape) extent.push_back(n.cast<std::uint64_t>());
    py::dict answer;
    answer["shape"] = shape;
    // Nothing is allocated for an image beyond the bound.
    if (!vmp::image::within_image_bound(extent)) {
      answer["too_large"] = true;
      return answer;
    }
    py::object type = element_type(h5t, dataset, kind);
    if (type.is_none()) return refusal("element type");
    answer["dtype"] = dtype.attr("str");
    answer["type"] = type;
    if (plist.attr("fill_value_defined")().cast<int>() ==
        h5d.attr("FILL_VALUE_USER_DEFINED").cast<int>()) {
      py::object fill = vmp::import("numpy").attr("zeros")(1, dtype);
      plist.attr("get_fill_value")(fill);
      answer["fill"] = base64(fill.attr("tobytes")());
    }
    const int layout = plist.attr("get_layout")().cast<int>();
    py::object id = dataset.attr("id");
    if (layout == h5d.attr("CONTIGUOUS").cast<int>()) {
      py::object offset = id.attr("get_offset")();
      answer["storage"] = offset.is_none() ? "unallocated" : "contiguous";
      answer["address"] = offset;
    } else if (layout == h5d.attr("COMPACT").cast<int>()) {
      // Read as stored (the file's element type), for the caller to find again in the cell.
      py::object numpy = vmp::import("numpy");
      const auto size = id.attr("get_type")().attr("get_size")().cast<std::size_t>();
      py::object raw = numpy.attr("empty")(shape, numpy.attr("dtype")("V" + std::to_string(size)));
      id.attr("read")(h5py.attr("h5s").attr("ALL"), h5py.attr("h5s").attr("ALL"), raw,
                      py::arg("mtype") = id.attr("get_type")());
      answer["storage"] = "compact";
      answer["data"] = base64(raw.attr("tobytes")());
    } else if (layout == h5d.attr("CHUNKED").cast<int>()) {
      py::tuple chunk = plist.attr("get_chunk")();
      std::vector<std::uint64_t> dims;
      for (py::handle n : chunk) dims.push_back(n.cast<std::uint64_t>());
      std::uint64_t grid = 1, elements = 1;
      if (dims.size() != extent.size()) return refusal("chunk rank");
      for (std::size_t a = 0; a < dims.size(); ++a) {
        if (dims[a] == 0) return refusal("chunk extent");
        grid *= (extent[a] + dims[a] - 1) / dims[a];
        elements *= dims[a];
        if (elements > vmp::image::kMaxImageElements) return refusal("chunk extent");
      }
      py::list chunks;
      bool too_many = false;
      py::cpp_function collect([&](py::object info) -> py::object {
        if (static_cast<std::uint64_t>(chunks.size()) >= grid) {
          too_many = true;
          return py::bool_(true);
        }
        chunks.append(py::make_tuple(info.attr("chunk_offset"), info.attr("filter_mask"),
                                     info.attr("byte_offset"), info.attr("size")));
        return py::none();
      });
      id.attr("chunk_iter")(collect);
      if (too_many) return refusal("more chunks than the extent holds");
      if (!read_path_agrees(id, chunks, cell)) return refusal("chunk index and look-up disagree");
      answer["storage"] = "chunked";
      answer["chunk"] = chunk;
      answer["filters"] = filters;
      answer["chunks"] = chunks;
    } else {
      return refusal("layout");
    }
    file.attr("close")();
    return answer;
  } catch (...) {
    try {
      file.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

py::dict answer_for(const std::string& cell) {
  try {
    return describe(cell);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    py::dict answer;
    answer["error"] =
        py::make_tuple(e.matches(PyExc_OSError) ? "OSError" : "Exception", py::str(e.value()));
    return answer;
  } catch (const std::exception& e) {
    py::dict answer;
    answer["error"] = py::make_tuple("Exception", e.what());
    return answer;
  }
}

// Answers cells until the caller (the process `caller_pid`, its parent) closes the pipe, leaves
// the process idle or ends.
void serve(long caller_pid) {
  if (!bind_to_caller(caller_pid))
    vmp::raise(PyExc_RuntimeError, "the image cell reader's parent is not the process it serves");
  limit_resources();
  vmp::import("h5py");
  py::object dumps = vmp::import("json").attr("dumps");
  write_frame("ready");
  std::string cell;
  while (read_frame(cell)) {
    limit_cpu_time();
    write_frame(py::str(dumps(answer_for(cell))).cast<std::string>());
  }
}

// The reader runs loaded from its file, outside the package: it reaches what it calls by name.
void define_functions(py::module_& m) { m.def("serve", &serve, py::arg("caller_pid")); }

}  // namespace

PYBIND11_MODULE(image_cell_reader, m) { define_functions(m); }
