"""HDF5 image cells built in memory, as the image column holds them."""

import io

import h5py


def h5_cell(build):
    buffer = io.BytesIO()
    with h5py.File(buffer, "w") as f:
        build(f)
    return buffer.getvalue()
