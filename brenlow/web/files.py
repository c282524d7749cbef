"""Which files the server may read: its own assets, and the run files of the folder it serves
(only those that, symlinks resolved, lie inside that folder)."""
import os


def inside(folder, path):
    """True when `path`, every symlink resolved, lies inside `folder` (also resolved)."""
    root = os.path.realpath(folder)
    target = os.path.realpath(path)
    return os.path.commonpath([root, target]) == root and target != root

