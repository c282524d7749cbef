"""Which files the server may read: its own assets, and the run files of the folder it serves
(only those that, symlinks resolved, lie inside that folder)."""
import os


def inside(folder, path):
    """True when `path`, every symlink resolved, lies inside `folder` (also resolved)."""
    root = os.path.realpath(folder)
    target = os.path.realpath(path)
    return os.path.commonpath([root, target]) == root and target != root


def read_inside(folder, path):
    """The bytes of a file inside `folder` (see inside()); None when it is missing or lies
    elsewhere."""
    if not inside(folder, path):
        return None
    try:
        with open(path, "rb") as file:
            return file.read()
    except OSError:
        return None
