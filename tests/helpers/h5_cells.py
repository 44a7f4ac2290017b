"""HDF5 image cells built in memory, as the image column holds them."""

import io

import h5py
import numpy as np


def h5_cell(build, **file_options):
    buffer = io.BytesIO()
    with h5py.File(buffer, "w", **file_options) as f:
        build(f)
    return buffer.getvalue()


def low_level(data, file_type, chunks=None, filters=(), layout=None):
    """A dataset made through HDF5's own calls, for what h5py's high level does not offer."""

    def build(f):
        dcpl = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
        if layout is not None:
            dcpl.set_layout(layout)
        if chunks is not None:
            dcpl.set_chunk(chunks)
        for code, values in filters:
            dcpl.set_filter(code, 0, values)
        space = h5py.h5s.create_simple(data.shape)
        ds = h5py.h5d.create(f.id, b"data", file_type, space, dcpl=dcpl)
        ds.write(h5py.h5s.ALL, h5py.h5s.ALL, np.ascontiguousarray(data))

    return build
