"""One-byte changes of HDF5 image cells (fixed seed): each changed cell decodes to the pixels h5py
reads from it or answers the invalid-image error (or, for a cell h5py cannot read either, the
reader's error), and the process lives. Half of the changes fall on the stored pixels, which the
explainer decodes itself. Szip cells with changed parameters decode to the same bytes whatever
the heap held before. The sanitizer leg runs this file too."""

import io

import h5py
import numpy as np
import pytest
from h5_cells import (
    H5pyReads,
    h5_cell,
    low_level,
    replaced,
    shared_range_chunks,
    szip_client_values,
)
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.image_lime_explainer import (
    ImageLimeExplainer,
)

SEED = 1729
CHANGES_PER_CELL = 800
IMAGE = (np.arange(16 * 16 * 3).reshape(16, 16, 3) * 7 % 251).astype(np.uint8)
INVALID = "The input image is not valid. Please enter a valid input image"
TOO_LARGE = INVALID + " of at most 512 x 512 pixels and 786432 values"


def extendible(f):
    d = f.create_dataset("data", data=IMAGE[:9], chunks=(4, 8, 3), maxshape=(None, 16, 3))
    d.resize((16, 16, 3))
    d[9:] = IMAGE[9:]


CELLS = {
    "lzf": lambda f: f.create_dataset("data", data=IMAGE, chunks=(8, 8, 3), compression="lzf"),
    "gzip shuffle fletcher32": lambda f: f.create_dataset(
        "data",
        data=IMAGE.astype(np.int16),
        chunks=(8, 8, 3),
        compression="gzip",
        shuffle=True,
        fletcher32=True,
    ),
    "scaleoffset": lambda f: f.create_dataset(
        "data", data=IMAGE.astype(np.int32), chunks=(8, 8, 3), scaleoffset=0
    ),
    "szip": lambda f: f.create_dataset(
        "data", data=IMAGE.astype(np.int32), chunks=(8, 8, 3), compression="szip"
    ),
    "extendible": extendible,
    "compact": low_level(IMAGE, h5py.h5t.STD_U8LE, layout=h5py.h5d.COMPACT),
}
# Cells given as bytes: every chunk of this one is stored in the first chunk's bytes.
CELL_BYTES = {"shared chunk range": shared_range_chunks(IMAGE, (4, 4, 3))}
NAMES = sorted([*CELLS, *CELL_BYTES])


def cell_of(name):
    return CELL_BYTES[name] if name in CELL_BYTES else h5_cell(CELLS[name])


def decoder():
    return ImageLimeExplainer(
        ExplainConfig(
            input_data_type="unstructured_image", features=["image"], metric_types=["lime"]
        )
    )._ImageLimeExplainer__decode_image_array


@pytest.fixture(scope="module")
def h5py_reads():
    reads = H5pyReads()
    yield reads
    reads.close()


def within_bound(shape):
    return (
        len(shape) >= 2
        and shape[0] * shape[1] <= 512 * 512
        and int(np.prod(shape, dtype=object)) <= 512 * 512 * 3
    )


def outcome(decode, reads, cell):
    """ "image" or "error" for one cell, checked against what h5py reads from it."""
    try:
        image = decode(encoded_image=cell)
    except Exception as error:
        if type(error) is Exception and str(error) == INVALID:
            return "error"
        read = reads(cell)
        if type(error) is Exception and str(error) == TOO_LARGE:
            assert read.get("shape") is not None and not within_bound(read["shape"]), read
            return "error"
        # The reader's own error passes on only for a cell that h5py cannot read either.
        assert type(error) in (Exception, OSError) and str(error), repr(error)
        assert read.get("crash") or read["error"], (repr(error), read)
        return "error"
    read = reads(cell)
    expected = read.get("image")
    assert expected is not None, read
    assert image.dtype == expected.dtype and image.shape == expected.shape
    # A cell whose chunk index and look-up by position disagree has no one image: refused above.
    assert not read.get("index disagrees"), read
    assert image.tobytes() == expected.tobytes()
    return "image"


def stored_ranges(cell):
    """Byte ranges of the stored pixels (chunks or contiguous data) of a cell."""
    with h5py.File(io.BytesIO(cell), "r") as f:
        ds = f["data"]
        if ds.chunks:
            infos = [ds.id.get_chunk_info(i) for i in range(ds.id.get_num_chunks())]
            return [(i.byte_offset, i.byte_offset + i.size) for i in infos]
        offset = ds.id.get_offset()
        return [(offset, offset + ds.id.get_storage_size())] if offset is not None else []


@pytest.mark.parametrize("name", NAMES)
def test_one_byte_changes_decode_as_h5py_reads_or_are_invalid(name, h5py_reads):
    cell = cell_of(name)
    ranges = stored_ranges(cell) or [(0, len(cell))]
    rng = np.random.RandomState([SEED, NAMES.index(name)])
    decode = decoder()
    outcomes = set()
    for change in range(CHANGES_PER_CELL):
        if change % 2:
            start, end = ranges[rng.randint(len(ranges))]
            position = rng.randint(start, end)
        else:
            position = rng.randint(len(cell))
        changed = bytearray(cell)
        changed[position] = (changed[position] + 1 + rng.randint(255)) % 256
        try:
            outcomes.add(outcome(decode, h5py_reads, bytes(changed)))
        except AssertionError as failure:
            raise AssertionError(f"change at {position}") from failure
    # The changes reach both outcomes: the fuzz tests the decoder, not only the refusals.
    assert outcomes == {"error", "image"} or name in ("compact", "shared chunk range")


# ---------------------------------------------------------------------------------------
# Szip parameters that disagree with the element type or the chunk


def spray(byte):
    """Frees heap blocks of many sizes filled with `byte`; every other block is kept (returned),
    so the freed ones stay apart for the next allocations instead of merging back."""
    blocks = [bytes([byte]) * size for size in range(200, 20000, 8) for _ in range(2)]
    kept = blocks[1::2]
    del blocks
    return kept


SZIP_IMAGE = np.random.RandomState(2).randint(0, 4000, (16, 16, 3))
# The client values HDF5 stores for chunks of 8 x 8 x 3: option mask (little- or big-endian),
# pixels per block, bits per pixel, pixels per scanline.
SZIP_VALUES = {"<i4": (169, 8, 32, 192), "<u2": (169, 8, 16, 192), ">f8": (177, 8, 64, 192)}
# Changed values; None keeps the cell's.
SZIP_CHANGES = [
    *[(None, None, None, line) for line in (1, 3, 7, 9, 15, 17, 63, 65, 100, 129, 191, 193, 1024)],
    *[(None, block, None, None) for block in (2, 4, 6, 10, 16, 32, 7, 34)],
    *[(None, block, None, line) for block in (2, 4, 16) for line in (3, 9, 15, 100)],
    *[(None, None, bits, None) for bits in (1, 8, 12, 16, 24, 25, 31, 32, 64)],
    *[(mask, None, None, None) for mask in (169, 177, 161, 185, 41, 168, 171, 141, 137, 233)],
    (None, 32, None, 192),
    (None, 16, 8, 9),
]
SZIP_CASES = [
    pytest.param(dtype, changed, id=f"{dtype} {changed}")
    for dtype, values in SZIP_VALUES.items()
    for change in SZIP_CHANGES
    for changed in [tuple(v if c is None else c for v, c in zip(values, change))]
    if changed != values
]


@pytest.mark.parametrize("dtype, changed", SZIP_CASES)
def test_szip_cells_with_changed_parameters_decode_the_same_whatever_the_heap_held(
    dtype, changed, h5py_reads
):
    cell = h5_cell(
        lambda f: f.create_dataset(
            "data", data=SZIP_IMAGE.astype(dtype), chunks=(8, 8, 3), compression="szip"
        )
    )
    values = szip_client_values(cell)
    assert values == SZIP_VALUES[dtype]
    cell = replaced(cell, np.array(values, "<u4").tobytes(), np.array(changed, "<u4").tobytes())
    decode = decoder()
    answers = []
    for byte in (0xAA, 0x55):
        kept = spray(byte)
        try:
            answers.append(decode(encoded_image=cell).tobytes())
        except Exception as error:
            answers.append(repr(error))
        del kept
    assert answers[0] == answers[1]
    # Either answer is checked as any changed cell's: h5py's pixels, or an error.
    outcome(decode, h5py_reads, cell)
