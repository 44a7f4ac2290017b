"""HDF5 image cells: the child process reads where the pixels lie and the explainer decodes them
itself. Every layout, filter and element type that h5py writes decodes to what h5py reads; cells
that crash or fool the HDF5 library answer the invalid-image error and the process lives."""

import base64
import fcntl
import glob
import io
import json
import os
import shlex
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
import warnings
import zlib

import h5py
import numpy as np
import pandas as pd
import pytest
from h5_cells import h5_cell, header_only_chunks, low_level, shared_range_chunks
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.image_lime_explainer import (
    ImageLimeExplainer,
)

INVALID = "The input image is not valid. Please enter a valid input image"
TOO_LARGE = INVALID + " of at most 512 x 512 pixels and 786432 values"

RNG = np.random.RandomState(5)
PIXELS = RNG.randint(0, 256, (16, 16, 3)).astype(np.uint8)
SMOOTH = (np.arange(16 * 16 * 3).reshape(16, 16, 3) % 40).astype(np.int32) - 20


def explainer():
    return ImageLimeExplainer(
        ExplainConfig(
            input_data_type="unstructured_image", features=["image"], metric_types=["lime"]
        )
    )


def decode(cell):
    return explainer()._ImageLimeExplainer__decode_image_array(encoded_image=cell)


def dataset(data, **options):
    return lambda f: f.create_dataset("data", data=data, **options)


def precise(base, precision):
    t = base.copy()
    t.set_precision(precision)
    return t


def partly_written(f):
    d = f.create_dataset(
        "data", shape=(20, 18, 3), dtype="i2", chunks=(8, 8, 3), fillvalue=-7, compression="gzip"
    )
    d[:9, :5] = SMOOTH[:9, :5]


def extendible(f):
    d = f.create_dataset(
        "data", data=PIXELS[:5, :7], chunks=(4, 4, 3), maxshape=(None, None, 3), compression="lzf"
    )
    d.resize((13, 11, 3))
    d[5:, 7:] = PIXELS[:8, :4]


def shrunk(f):
    d = f.create_dataset("data", data=PIXELS, chunks=(8, 8, 3), maxshape=(None, None, 3))
    d.resize((9, 11, 3))


def precise_at(base, precision, offset):
    t = precise(base, precision)
    t.set_offset(offset)
    return t


def unwritten(file_type, fill, chunks=None, shape=(4, 5, 3)):
    def build(f):
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        if chunks is not None:
            dcpl.set_chunk(chunks)
        dcpl.set_fill_value(np.array(fill))
        h5py.h5d.create(f.id, b"data", file_type, h5py.h5s.create_simple(shape), dcpl=dcpl)

    return build


NOISE = RNG.randint(0, 256, (32, 32, 3)).astype(np.uint8)


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(dataset(PIXELS), id="contiguous"),
        pytest.param(
            low_level(PIXELS[:6], h5py.h5t.STD_U8LE, layout=h5py.h5d.COMPACT), id="compact"
        ),
        pytest.param(dataset(PIXELS, chunks=(5, 7, 2)), id="chunks over the edges"),
        pytest.param(dataset(PIXELS, chunks=(8, 8, 3), compression="gzip"), id="gzip"),
        pytest.param(
            dataset(SMOOTH, chunks=(8, 8, 3), compression="gzip", shuffle=True, fletcher32=True),
            id="gzip shuffle fletcher32",
        ),
        pytest.param(
            dataset(SMOOTH.astype(">i2"), chunks=(8, 8, 3), shuffle=True), id="shuffle BE"
        ),
        pytest.param(dataset(SMOOTH.astype("u2"), chunks=(4, 8, 3), compression="lzf"), id="lzf"),
        pytest.param(dataset(NOISE, chunks=(8, 8, 3), compression="lzf"), id="lzf skipped"),
        pytest.param(dataset(SMOOTH, chunks=(8, 8, 3), compression="szip"), id="szip i4"),
        pytest.param(
            dataset(SMOOTH.astype(">f8"), chunks=(8, 8, 3), compression="szip"), id="szip f8 BE"
        ),
        pytest.param(dataset(SMOOTH, chunks=(8, 8, 3), scaleoffset=0), id="scaleoffset i4"),
        pytest.param(
            dataset(SMOOTH.astype("i8") * 1000, chunks=(8, 8, 3), scaleoffset=0),
            id="scaleoffset i8",
        ),
        pytest.param(
            dataset(SMOOTH.astype(">i2"), chunks=(8, 8, 3), scaleoffset=0, fillvalue=-20),
            id="scaleoffset BE with fill",
        ),
        pytest.param(
            dataset(SMOOTH.astype("f4") / 7, chunks=(8, 8, 3), scaleoffset=2), id="scaleoffset f4"
        ),
        pytest.param(
            dataset(SMOOTH.astype("f8") / 3, chunks=(8, 8, 3), scaleoffset=3), id="scaleoffset f8"
        ),
        pytest.param(
            dataset(np.full((6, 6, 3), 9, "u1"), chunks=(3, 3, 3), scaleoffset=0),
            id="scaleoffset constant",
        ),
        pytest.param(
            low_level(SMOOTH, precise(h5py.h5t.STD_I32LE, 17), (8, 8, 3), [(5, ())]), id="nbit"
        ),
        pytest.param(
            low_level(SMOOTH.astype(">i4"), precise(h5py.h5t.STD_I32BE, 20), (8, 8, 3), [(5, ())]),
            id="nbit BE",
        ),
        pytest.param(
            low_level(SMOOTH, precise(h5py.h5t.STD_I32LE, 24)), id="reduced precision contiguous"
        ),
        pytest.param(dataset(PIXELS.astype("f2") / 255), id="float16"),
        pytest.param(dataset(PIXELS.astype(">f4"), chunks=(16, 16, 1)), id="float32 BE"),
        pytest.param(dataset(PIXELS % 2 == 0, chunks=(8, 8, 3), compression="gzip"), id="bool"),
        pytest.param(dataset(PIXELS[..., 0]), id="rank 2"),
        pytest.param(partly_written, id="unwritten chunks take the fill value"),
        pytest.param(extendible, id="extendible"),
        pytest.param(shrunk, id="extendible shrunk"),
        pytest.param(
            dataset(PIXELS[:3, :2], chunks=(64, 64, 3), maxshape=(None, None, 3)),
            id="one chunk larger than the image",
        ),
        pytest.param(
            unwritten(precise_at(h5py.h5t.STD_I32LE, 20, 4), np.int32(-7), (2, 2, 3)),
            id="fill value of bits at an offset",
        ),
        pytest.param(
            unwritten(precise_at(h5py.h5t.STD_I32BE, 12, 9), np.dtype(">i4").type(-300)),
            id="fill value of bits at an offset BE",
        ),
        pytest.param(
            lambda f: f.create_dataset("data", shape=(4, 4, 3), dtype="u1"), id="never written"
        ),
    ],
)
def test_cells_decode_to_what_h5py_reads(build):
    cell = h5_cell(build)
    with h5py.File(io.BytesIO(cell), "r") as f:
        expected = f["data"][()]
    image = decode(cell)
    assert image.dtype == expected.dtype and image.shape == expected.shape
    np.testing.assert_array_equal(image, expected)
    assert image.tobytes() == expected.tobytes()


def test_a_cell_with_a_user_block_decodes_from_its_own_positions():
    cell = h5_cell(dataset(PIXELS, chunks=(8, 8, 3), compression="gzip"), userblock_size=512)
    np.testing.assert_array_equal(decode(bytearray(cell)), PIXELS)


# ---------------------------------------------------------------------------------------
# Cells that crash or fool the HDF5 library


def corrupted(cell, position):
    cell = bytearray(cell)
    cell[position] = 0
    return bytes(cell)


def checksum_crash():
    # One zero byte: the library's fletcher32 check reads far past the chunk (SIGSEGV).
    return corrupted(
        h5_cell(
            dataset(PIXELS, chunks=(8, 8, 3), compression="gzip", shuffle=True, fletcher32=True)
        ),
        1472,
    )


def szip_crash():
    # One zero byte: the library divides by a zero szip parameter (SIGFPE).
    return corrupted(
        h5_cell(dataset(PIXELS.astype(np.int32), chunks=(8, 8, 3), compression="szip")), 956
    )


def short_chunk(payload):
    def build(f):
        d = f.create_dataset(
            "data", shape=(16, 16, 3), dtype="u1", chunks=(16, 16, 3), compression="gzip"
        )
        d.id.write_direct_chunk((0, 0, 0), zlib.compress(payload))

    return h5_cell(build)


def swollen_chunk():
    # A stream of 1 MB: inflating stops at the chunk's 768 bytes instead of following it.
    return short_chunk(bytes(1 << 20))


@pytest.mark.parametrize(
    "cell",
    [
        pytest.param(checksum_crash(), id="fletcher32 crash"),
        pytest.param(szip_crash(), id="szip crash"),
        pytest.param(short_chunk(b"password=hunter2....."[:20]), id="chunk of 20 of 768 bytes"),
        pytest.param(swollen_chunk(), id="chunk inflating past its size"),
    ],
)
def test_cells_that_crash_or_fool_the_library_are_invalid_images(cell):
    with pytest.raises(Exception) as info:
        decode(cell)
    assert type(info.value) is Exception and str(info.value) == INVALID


@pytest.mark.parametrize(
    "build",
    [
        # 9,216 chunks that each decode to a whole image: 2 GB of decoding for a 221 kB image.
        pytest.param(lambda: header_only_chunks(96), id="bare scale-offset headers"),
        # 4,096 scale-offset chunks stored in one range of 4 MB.
        pytest.param(
            lambda: shared_range_chunks(
                RNG.randint(0, 100, (256, 256, 3)).astype(np.uint8), (4, 4, 3), 4 << 20, True
            ),
            id="one stored range for every chunk",
        ),
    ],
)
def test_cells_whose_chunks_cost_more_than_their_image_are_invalid_within_seconds(build):
    cell = build()
    start = time.monotonic()
    with pytest.raises(Exception) as info:
        decode(cell)
    assert type(info.value) is Exception and str(info.value) == INVALID
    assert time.monotonic() - start < 30


def explain_cells(cells):
    frame = pd.DataFrame(
        {
            "image": cells,
            "prediction": [1] * len(cells),
            "probability": [[0.3, 0.7]] * len(cells),
        }
    )
    explainer = ImageLimeExplainer(
        ExplainConfig(
            input_data_type="unstructured_image",
            features=["image"],
            metric_types=["lime"],
            parameters={"lime": {"perturbations_count": 20}},
        )
    )
    return explainer.explain(
        frame, scoring_fn=lambda b, m: (None, np.tile([0.3, 0.7], (len(b), 1)))
    )


def test_a_record_whose_cell_crashes_the_library_is_an_error_entry_and_the_next_is_explained():
    answers = explain_cells(
        [checksum_crash(), szip_crash(), short_chunk(bytes(range(20))), h5_cell(dataset(PIXELS))]
    )
    assert [a.get("error", {}).get("vals") for a in answers[:3]] == [[INVALID]] * 3
    assert "input_features" in answers[3]


# ---------------------------------------------------------------------------------------
# The reader process


@pytest.fixture
def fake_interpreter(tmp_path, monkeypatch):
    """Makes the next reader a stand-in that runs `code` in place of the real reader."""

    def install(code):
        with pytest.raises(Exception, match=INVALID):  # a refused cell ends the current reader
            decode(h5_cell(lambda f: f.create_group("data")))
        script = tmp_path / "python"
        script.write_text(f"#!/bin/sh\nexec {shlex.quote(sys.executable)} -c {shlex.quote(code)}\n")
        script.chmod(0o755)
        monkeypatch.setattr(sys, "executable", str(script))

    return install


READY = "import os, signal, struct, sys\nos.write(1, struct.pack('<Q', 5) + b'ready')\n"


def test_a_reader_killed_on_a_cell_makes_it_invalid_and_the_next_cell_gets_a_new_reader(
    fake_interpreter, monkeypatch
):
    fake_interpreter(READY + "sys.stdin.buffer.read(8)\nos.kill(os.getpid(), signal.SIGKILL)\n")
    with pytest.raises(Exception) as info:
        decode(h5_cell(dataset(PIXELS)))
    assert type(info.value) is Exception and str(info.value) == INVALID
    monkeypatch.undo()
    np.testing.assert_array_equal(decode(h5_cell(dataset(PIXELS))), PIXELS)


def test_a_reader_that_cannot_start_names_its_error(fake_interpreter):
    fake_interpreter("import sys; sys.exit('No module named h5py')")
    with pytest.raises(RuntimeError) as info:
        decode(h5_cell(dataset(PIXELS)))
    assert str(info.value) == "The image cell reader could not start: No module named h5py"


def answering(answer):
    """A stand-in reader that answers the next cell with `answer` and ends."""
    return (
        READY
        + "size = struct.unpack('<Q', sys.stdin.buffer.read(8))[0]\n"
        + "sys.stdin.buffer.read(size)\n"
        + f"body = {json.dumps(answer)!r}.encode()\n"
        + "os.write(1, struct.pack('<Q', len(body)) + body)\n"
    )


INT32 = {"kind": "i", "order": "<", "size": 4, "precision": 32, "offset": 0}


def test_a_reader_answer_of_an_element_type_numpy_has_no_dtype_for_is_an_invalid_image(
    fake_interpreter,
):
    wide = {"kind": "i", "order": "<", "size": 16, "precision": 64, "offset": 0}
    fake_interpreter(
        answering({"shape": [2, 2, 3], "dtype": "<i16", "type": wide, "storage": "unallocated"})
    )
    with pytest.raises(Exception) as info:
        decode(h5_cell(dataset(PIXELS)))
    assert type(info.value) is Exception and str(info.value) == INVALID


@pytest.mark.parametrize("held", [True, False])
def test_a_fill_value_counts_only_when_the_cell_holds_its_bytes(fake_interpreter, held):
    cell = h5_cell(dataset(PIXELS))
    fill = cell[-4:] if held else b"\x9d\x5c\xe1\x07"
    assert (fill in cell) == held
    answer = {"shape": [2, 2, 3], "dtype": "<i4", "type": INT32, "storage": "unallocated"}
    fake_interpreter(answering({**answer, "fill": base64.b64encode(fill).decode()}))
    if held:
        np.testing.assert_array_equal(decode(cell), np.full((2, 2, 3), np.frombuffer(fill, "<i4")))
        return
    with pytest.raises(Exception) as info:
        decode(cell)
    assert type(info.value) is Exception and str(info.value) == INVALID


def test_bytes_that_are_no_hdf5_file_keep_the_readers_error_and_the_next_cell_is_read():
    with pytest.raises(OSError, match="file signature not found"):
        decode(b"not an hdf5 file")
    np.testing.assert_array_equal(decode(h5_cell(dataset(PIXELS))), PIXELS)


# ---------------------------------------------------------------------------------------
# The reader as a sandbox: nothing of the caller, never outliving it, never blocking for ever


def readers(parent):
    """The live image cell readers that the process `parent` started."""
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat, "rb") as f:
                state, ppid = f.read().rsplit(b")", 1)[1].split()[:2]
            with open(stat[: -len("stat")] + "cmdline", "rb") as f:
                command = f.read()
        except OSError:
            continue
        if int(ppid) == parent and state != b"Z" and b"image_cell_reader" in command:
            found.append(int(stat.split("/")[2]))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def the_reader():
    """The reader of this process, started if need be."""
    decode(h5_cell(dataset(PIXELS)))
    (pid,) = readers(os.getpid())
    return pid


def end_reader():
    with pytest.raises(Exception, match=INVALID):  # a refused cell ends the current reader
        decode(h5_cell(lambda f: f.create_group("data")))
    assert readers(os.getpid()) == []


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


def queued(pid):
    """Bytes written to the reader `pid` that it has not read yet."""
    fd = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    finally:
        os.close(fd)


def test_the_reader_gets_nothing_of_the_callers_environment_nor_new_privileges(monkeypatch):
    monkeypatch.setenv("VMP_TEST_SECRET", "password=hunter2")
    end_reader()
    pid = the_reader()
    with open(f"/proc/{pid}/environ", "rb") as f:
        environment = f.read()
    assert b"hunter2" not in environment and b"VMP_TEST_SECRET" not in environment
    with open(f"/proc/{pid}/status") as f:
        assert "NoNewPrivs:\t1\n" in f.readlines()
    with open(f"/proc/{pid}/limits") as f:
        (cpu,) = [line.split()[3] for line in f if line.startswith("Max cpu time")]
    assert cpu != "unlimited"


def test_a_reader_outlives_the_thread_that_started_it():
    end_reader()
    cell = h5_cell(dataset(PIXELS))
    images = []
    starter = threading.Thread(target=lambda: images.append(decode(cell)))
    starter.start()
    starter.join()
    np.testing.assert_array_equal(images[0], PIXELS)
    (pid,) = readers(os.getpid())
    time.sleep(0.2)  # the signal that a parent thread's end sends is asynchronous
    np.testing.assert_array_equal(decode(cell), PIXELS)
    assert readers(os.getpid()) == [pid]


CALLER = """
import sys
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.image_lime_explainer import (
    ImageLimeExplainer,
)
sys.executable = sys.argv[2]  # the test's interpreter, as the reader's
explainer = ImageLimeExplainer(
    ExplainConfig(input_data_type="unstructured_image", features=["image"], metric_types=["lime"])
)
with open(sys.argv[1], "rb") as f:
    explainer._ImageLimeExplainer__decode_image_array(encoded_image=f.read())
print("decoded", flush=True)
sys.stdin.read()
"""


def test_a_caller_killed_with_sigkill_leaves_no_reader(tmp_path):
    cell = tmp_path / "cell.h5"
    cell.write_bytes(h5_cell(dataset(PIXELS)))
    caller = subprocess.Popen(
        [sys.executable, "-c", CALLER, str(cell), sys.executable],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
    )
    try:
        assert caller.stdout.readline() == b"decoded\n"
        (reader,) = readers(caller.pid)
        # The reader's input stays open here, so only the caller's end can end the reader.
        held = os.open(f"/proc/{reader}/fd/0", os.O_WRONLY | os.O_NONBLOCK)
    finally:
        caller.kill()
        caller.wait()
        caller.stdin.close()
        caller.stdout.close()
    try:
        assert wait_until(lambda: not alive(reader), 10)
    finally:
        os.close(held)


def test_a_stopped_reader_makes_a_large_cell_invalid_within_the_deadline_and_the_next_is_explained():
    large = h5_cell(dataset(np.zeros((512, 512, 3), np.uint8)))  # contiguous, 788 kB
    reader = the_reader()
    os.kill(reader, signal.SIGSTOP)

    def resume():
        if alive(reader):
            os.kill(reader, signal.SIGCONT)

    # Without a write deadline the caller would wait for ever: resumed, the reader answers.
    watchdog = threading.Timer(90, resume)
    watchdog.start()
    try:
        started = time.monotonic()
        answers = explain_cells([large, h5_cell(dataset(PIXELS))])
        elapsed = time.monotonic() - started
    finally:
        watchdog.cancel()
        resume()
    assert answers[0].get("error", {}).get("vals") == [INVALID]
    assert "input_features" in answers[1]
    assert elapsed < 60  # the deadline of 30 s and one explanation
    assert not alive(reader)


def test_a_fork_while_another_thread_waits_on_the_reader_gets_its_own_reader():
    cell = h5_cell(dataset(PIXELS))
    reader = the_reader()
    os.kill(reader, signal.SIGSTOP)
    images = []
    waiting = threading.Thread(target=lambda: images.append(decode(cell)))
    try:
        waiting.start()
        assert wait_until(lambda: queued(reader) > 0, 10)  # the thread holds the reader
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # a fork with threads running
            child = os.fork()
        if child == 0:
            code = 1
            try:
                code = 0 if np.array_equal(decode(cell), PIXELS) else 2
            finally:
                os._exit(code)
        ends = []

        def ended():
            if not ends:
                pid, status = os.waitpid(child, os.WNOHANG)
                if pid:
                    ends.append(os.waitstatus_to_exitcode(status))
            return bool(ends)

        if not wait_until(ended, 20):
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
    finally:
        os.kill(reader, signal.SIGCONT)
        waiting.join()
    assert ends == [0]
    np.testing.assert_array_equal(images[0], PIXELS)


# ---------------------------------------------------------------------------------------
# The size bound


def empty_cell(shape):
    return h5_cell(
        lambda f: f.create_dataset(
            "data", shape=shape, dtype="u1", chunks=(1, 1, 3), maxshape=(None, None, None)
        )
    )


@pytest.mark.parametrize(
    "value",
    [
        pytest.param(lambda: empty_cell((0, 2**40, 3)), id="cell (0, 2**40, 3)"),
        pytest.param(lambda: empty_cell((2**40, 0, 3)), id="cell (2**40, 0, 3)"),
        pytest.param(lambda: empty_cell((0, 0, 3)), id="cell (0, 0, 3)"),
        pytest.param(
            lambda: h5_cell(
                low_level(np.zeros((0, 4, 3), np.uint8), h5py.h5t.STD_U8LE, layout=h5py.h5d.COMPACT)
            ),
            id="compact cell (0, 4, 3)",
        ),
        pytest.param(lambda: np.empty((0, 2**40, 3), np.uint8), id="array (0, 2**40, 3)"),
        pytest.param(lambda: np.empty((2**40, 0, 3), np.uint8), id="array (2**40, 0, 3)"),
        pytest.param(lambda: np.zeros((0, 0, 3)), id="array (0, 0, 3)"),
    ],
)
def test_an_image_with_an_empty_axis_is_invalid_whatever_the_axis_order(value):
    with pytest.raises(Exception) as info:
        explainer()._ImageLimeExplainer__get_input_image(test_instance=value())
    assert type(info.value) is Exception and str(info.value) == INVALID


@pytest.mark.parametrize(
    "shape, accepted",
    [
        ((512, 512, 3), True),
        ((1024, 256, 3), True),
        ((513, 512, 3), False),
        ((512, 512, 4), False),  # more values than the bound, though the pixels fit
        ((2048, 200, 1), False),  # more pixels than the bound, though the values fit
    ],
)
def test_hdf5_and_nested_array_cells_have_one_size_bound(shape, accepted):
    # Chunked and never written: the cell stays small; a refused one allocates nothing.
    cell = h5_cell(lambda f: f.create_dataset("data", shape=shape, dtype="u1", chunks=(64, 64, 1)))
    array = np.zeros(shape, np.uint8)
    array[0, 0, 0] = 1
    if accepted:
        assert decode(cell).shape == shape
        explainer()._ImageLimeExplainer__get_input_image(test_instance=array)
        return
    for value in (cell, array):
        with pytest.raises(Exception) as info:
            explainer()._ImageLimeExplainer__get_input_image(test_instance=value)
        assert str(info.value) == TOO_LARGE
