"""The MP4 box reader of the test judges.

Boxes are walked as (type, payload start, end) over bytes, or as (type, box
start, payload start, end) over an open file, reading only the headers, for
files too large to load. A size of 1 takes the 64-bit size behind the type, a
size of 0 runs to the end of the parent. Types are str (latin-1)."""
import struct

# Boxes whose payload is nothing but boxes.
CONTAINERS = frozenset({"moov", "trak", "mdia", "minf", "stbl", "udta", "hnti", "tref", "edts", "dinf"})


class BoxError(ValueError):
    """A box whose size does not fit its parent."""


def _header(head, at, end):
    size, kind = struct.unpack_from(">I4s", head, 0)
    hdr = 8
    if size == 1:
        if len(head) < 16:
            raise BoxError("truncated large-size header at %d" % at)
        size, hdr = struct.unpack_from(">Q", head, 8)[0], 16
    elif size == 0:
        size = end - at
    kind = kind.decode("latin-1")
    if size < hdr or at + size > end:
        raise BoxError("box %r at %d has size %d, its parent ends at %d" % (kind, at, size, end))
    return kind, hdr, size


def boxes(data, start=0, end=None, strict=True):
    """(type, payload start, end) of the boxes laid end to end in
    data[start:end]. A box that runs past the end raises BoxError, or ends
    the walk when not strict (a file that a failed run left short)."""
    end = len(data) if end is None else end
    at = start
    while at + 8 <= end:
        try:
            kind, hdr, size = _header(data[at:at + 16], at, end)
        except BoxError:
            if not strict:
                return
            raise
        yield kind, at + hdr, at + size
        at += size


def file_boxes(f, start=0, end=None):
    """(type, box start, payload start, end) of the boxes in [start, end) of
    an open binary file; reads only the headers. A truncated header or a box
    past the end raises BoxError."""
    if end is None:
        f.seek(0, 2)
        end = f.tell()
    at = start
    while at < end:
        f.seek(at)
        head = f.read(16)
        if len(head) < 8 or at + 8 > end:
            raise BoxError("truncated box header at %d" % at)
        kind, hdr, size = _header(head, at, end)
        yield kind, at, at + hdr, at + size
        at += size


def find(data, start, end, *path):
    """(payload start, end) of the first box along the path of types, or None."""
    for kind in path:
        hit = next(((s, e) for k, s, e in boxes(data, start, end) if k == kind), None)
        if hit is None:
            return None
        start, end = hit
    return start, end


def find_all(data, start, end, *path):
    """(payload start, end) of every box along the path of types, in file order."""
    if not path:
        return [(start, end)]
    return [hit for k, s, e in boxes(data, start, end) if k == path[0]
            for hit in find_all(data, s, e, *path[1:])]


def full_box(data, start):
    """(version, flags, body start) of the full box whose payload starts at start."""
    word = struct.unpack_from(">I", data, start)[0]
    return word >> 24, word & 0xFFFFFF, start + 4


def tree(data, start=0, end=None, containers=CONTAINERS):
    """Nested dict: type -> [(payload start, end, children)], children a tree
    for container boxes and {} for the others."""
    out = {}
    for kind, s, e in boxes(data, start, end):
        kids = tree(data, s, e, containers) if kind in containers else {}
        out.setdefault(kind, []).append((s, e, kids))
    return out


def one(node, *path):
    """The first node along the path of types in a tree (or below a node of one)."""
    for kind in path:
        node = node[2][kind][0] if isinstance(node, tuple) else node[kind][0]
    return node
