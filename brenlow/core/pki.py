"""The pki folder: where brenlow keeps the keys it makes for itself (its OPC UA client
certificate, the records key that signs the checkpoints), outside any data folder."""
import os


def pki_folder(configured=None):
    """The folder configured (the key pki), else $BRENLOW_PKI, else
    $XDG_CONFIG_HOME/brenlow/pki (~/.config/brenlow/pki)."""
    if configured:
        return configured
    configured = os.environ.get("BRENLOW_PKI")
    if configured:
        return configured
    config_home = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(config_home, "brenlow", "pki")


def inside(path, folder):
    """Whether the path lies in the folder (or is it), links resolved."""
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return os.path.commonpath((path, folder)) == folder
