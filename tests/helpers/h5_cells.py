"""HDF5 image cells built in memory, as the image column holds them."""

import io

import h5py


def h5_cell(build, **file_options):
    buffer = io.BytesIO()
    with h5py.File(buffer, "w", **file_options) as f:
        build(f)
    return buffer.getvalue()
