"""One-byte changes of HDF5 image cells (fixed seed): each changed cell decodes to an image within
the bound or answers an error, and the process lives. Half of the changes fall on the stored
pixels, which the explainer decodes itself; the sanitizer leg runs this file too."""

import io

import h5py
import numpy as np
import pytest
from h5_cells import h5_cell, low_level
from vantel_metrics_plugin.metrics.explainability.entity.explain_config import ExplainConfig
from vantel_metrics_plugin.metrics.explainability.explainers.lime.image_lime_explainer import (
    ImageLimeExplainer,
)

SEED = 1729
CHANGES_PER_CELL = 800
IMAGE = (np.arange(16 * 16 * 3).reshape(16, 16, 3) * 7 % 251).astype(np.uint8)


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


def stored_ranges(cell):
    """Byte ranges of the stored pixels (chunks or contiguous data) of a cell."""
    with h5py.File(io.BytesIO(cell), "r") as f:
        ds = f["data"]
        if ds.chunks:
            infos = [ds.id.get_chunk_info(i) for i in range(ds.id.get_num_chunks())]
            return [(i.byte_offset, i.byte_offset + i.size) for i in infos]
        offset = ds.id.get_offset()
        return [(offset, offset + ds.id.get_storage_size())] if offset is not None else []


@pytest.mark.parametrize("name", sorted(CELLS))
def test_one_byte_changes_decode_or_answer_an_error(name):
    cell = h5_cell(CELLS[name])
    ranges = stored_ranges(cell) or [(0, len(cell))]
    rng = np.random.RandomState([SEED, sorted(CELLS).index(name)])
    decode = ImageLimeExplainer(
        ExplainConfig(
            input_data_type="unstructured_image", features=["image"], metric_types=["lime"]
        )
    )._ImageLimeExplainer__decode_image_array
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
            image = decode(encoded_image=bytes(changed))
        except Exception as error:
            assert str(error), (position, repr(error))
            outcomes.add("error")
        else:
            assert isinstance(image, np.ndarray) and image.ndim in (2, 3), position
            assert image.size <= 512 * 512 * 3, position
            outcomes.add("image")
    # The changes reach both outcomes: the fuzz tests the decoder, not only the refusals.
    assert outcomes == {"error", "image"} or name == "compact"
