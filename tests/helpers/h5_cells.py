"""HDF5 image cells built in memory, as the image column holds them."""

import io
import os
import pickle
import select
import struct
import subprocess
import sys
import time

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


def replaced(cell, old, new):
    """The cell with the one occurrence of `old` replaced by `new` (of the same length)."""
    assert len(old) == len(new) and cell.count(old) == 1, (old, cell.count(old))
    return cell.replace(old, new)


def szip_client_values(cell):
    """The four szip client values of the cell's dataset."""
    with h5py.File(io.BytesIO(cell), "r") as f:
        plist = h5py.h5d.open(f.id, b"data").get_create_plist()
        return tuple(plist.get_filter(0)[2])


def header_only_chunks(side):
    """An int64 side x side x 3 extendible cell with chunks (1, 1, side * side * 3), each stored as
    a bare 21-byte scale-offset header: a small cell whose every chunk decodes to a whole image."""

    def build(f):
        d = f.create_dataset(
            "data",
            shape=(side, side, 3),
            maxshape=(None, None, None),
            dtype="i8",
            chunks=(1, 1, side * side * 3),
            scaleoffset=0,
        )
        for i in range(side):
            for j in range(side):
                head = struct.pack("<IBq", 0, 8, i + j)
                d.id.write_direct_chunk((i, j, 0), head + bytes(21 - len(head)))

    return h5_cell(build)


def shared_range_chunks(image, chunks, trailing=0, scaleoffset=False):
    """A uint8 cell whose chunk index points every chunk but the first at one stored range from
    the first chunk's bytes on, through `trailing` bytes of another dataset stored after them
    (which a scale-offset chunk leaves unread): h5py reads the first chunk's pixels everywhere."""
    assert image.dtype == np.uint8 and image.ndim == 3

    def build(f):
        options = {"scaleoffset": 0} if scaleoffset else {}
        f.create_dataset("data", data=image, chunks=chunks, **options)
        if trailing:
            f.create_dataset("pad", data=np.ones(trailing, np.uint8))

    cell = bytearray(h5_cell(build))
    with h5py.File(io.BytesIO(bytes(cell)), "r") as f:
        ds = f["data"].id
        infos = [ds.get_chunk_info(i) for i in range(ds.get_num_chunks())]
        end = f["pad"].id.get_offset() + trailing if trailing else 0
    first = infos[0]
    shared = max(first.size, end - first.byte_offset)
    entries = {struct.pack("<II4Q", i.size, 0, *i.chunk_offset, 0): i for i in infos[1:]}
    # Leaf nodes of the version 1 B-tree: "TREE", type 1, level 0, the entries used, two sibling
    # addresses, then each entry's key (size, filter mask, offsets and a zero) and address.
    node = cell.find(b"TREE")
    while node >= 0:
        if cell[node + 4 : node + 6] == b"\x01\x00":
            (used,) = struct.unpack_from("<H", cell, node + 6)
            for k in range(used):
                at = node + 24 + 48 * k
                if entries.pop(bytes(cell[at : at + 40]), None) is not None:
                    struct.pack_into("<I", cell, at, shared)
                    struct.pack_into("<Q", cell, at + 40, first.byte_offset)
        node = cell.find(b"TREE", node + 4)
    assert not entries
    return bytes(cell)


_CHILD = r"""
import io, pickle, struct, sys
import h5py
source, sink = sys.stdin.buffer, sys.stdout.buffer
while True:
    head = source.read(8)
    if len(head) < 8:
        break
    cell = source.read(struct.unpack("<Q", head)[0])
    answer = {"shape": None, "image": None, "error": None}
    try:
        with h5py.File(io.BytesIO(cell), "r") as f:
            ds = f["data"]
            answer["shape"] = ds.shape
            if ds.size * ds.dtype.itemsize > 1 << 26:
                raise MemoryError("not read: more than 64 MiB")
            answer["image"] = ds[()]
            # HDF5 lists the chunks through its index and reads them through a look-up by
            # position: in a changed cell the two can disagree.
            if ds.chunks:
                for i in range(min(ds.id.get_num_chunks(), 4096)):
                    listed = ds.id.get_chunk_info(i)
                    stored = cell[listed.byte_offset : listed.byte_offset + listed.size]
                    try:
                        found = ds.id.read_direct_chunk(listed.chunk_offset)
                    except Exception:
                        found = None
                    if found != (listed.filter_mask, stored):
                        answer["index disagrees"] = True
    except Exception as error:
        answer["error"] = type(error).__name__ + ": " + str(error)
    data = pickle.dumps(answer)
    sink.write(struct.pack("<Q", len(data)) + data)
    sink.flush()
"""


class H5pyReads:
    """What h5py itself reads from cells, in a child process: a hostile cell may crash or hang the
    HDF5 library, which then answers {"crash": True} and is started again for the next cell.
    Otherwise the answer holds the shape, the image or the error, and "index disagrees" when
    HDF5's list of the chunks and its look-up of them do not agree."""

    def __init__(self, seconds=60):
        self.seconds = seconds
        self.child = None

    def _start(self):
        self.child = subprocess.Popen(
            [sys.executable, "-c", _CHILD],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        )

    def _read(self, n, deadline):
        data = b""
        while len(data) < n:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.child.stdout], [], [], left)[0]:
                return None
            part = os.read(self.child.stdout.fileno(), n - len(data))
            if not part:
                return None
            data += part
        return data

    def __call__(self, cell):
        if self.child is None:
            self._start()
        deadline = time.monotonic() + self.seconds
        try:
            self.child.stdin.write(struct.pack("<Q", len(cell)) + cell)
            self.child.stdin.flush()
            head = self._read(8, deadline)
            data = head and self._read(struct.unpack("<Q", head)[0], deadline)
        except BrokenPipeError:
            data = None
        if data:
            return pickle.loads(data)
        self.close()
        return {"crash": True}

    def close(self):
        if self.child is not None:
            self.child.kill()
            self.child.wait()
            self.child.stdin.close()
            self.child.stdout.close()
            self.child = None
