"""The files the pages are made of: the package's own (brenlow/web/static) and the bundled chart
library uPlot (brenlow/web/vendor in an installed package; in a source checkout the build tree's
copy, named by $BRENLOW_WEB_VENDOR, which build/bin/brenlow sets). The table of served files is
made once, at start, from what these folders hold: a request names a file of the table, never a
path, so nothing else can be read. One script is made here rather than read: declared.js, the
fields of a reading and the words of a meter's states, which the pages render from."""
import json
import os
import re

from brenlow.core import meter_status, reading
from brenlow.core.errors import BrenlowError

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC = os.path.join(HERE, "static")
VENDOR_FILES = ("uPlot.iife.min.js", "uPlot.min.css", "LICENSE")
TYPES = {".html": "text/html; charset=utf-8", ".css": "text/css; charset=utf-8",
         ".js": "text/javascript; charset=utf-8", ".svg": "image/svg+xml", "": "text/plain; charset=utf-8"}
_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*")
DECLARED = "/assets/declared.js"


def vendor_folder():
    """The folder with uPlot's files: $BRENLOW_WEB_VENDOR, else the one installed in the package."""
    for folder in (os.environ.get("BRENLOW_WEB_VENDOR"), os.path.join(HERE, "vendor")):
        if folder and all(os.path.isfile(os.path.join(folder, name)) for name in VENDOR_FILES):
            return folder
    raise BrenlowError("cannot find the chart library uPlot: neither brenlow/web/vendor nor $BRENLOW_WEB_VENDOR "
                       "holds uPlot.iife.min.js, uPlot.min.css and LICENSE (a build tree has them in build/web-vendor, "
                       "which build/bin/brenlow uses; a wheel in the package)")


def _content_type(name):
    extension = os.path.splitext(name)[1]
    return TYPES.get(extension, TYPES[""])


def declared():
    """The pages' copy of the declarations of brenlow.core.reading and brenlow.core.meter_status: a
    reading's fields (JSON key, label, unit, decimals), the status of a whole reading, and the
    meter's states (word, meaning), most urgent first."""
    return {"fields": reading.json_fields(), "reading_ok": reading.OK,
            "states": [{"word": word, "meaning": meaning} for word, meaning in meter_status.STATES]}


def declared_script():
    text = json.dumps(declared(), ensure_ascii=False)
    return (f"// Made by brenlow serve from brenlow/core/reading.py and brenlow/core/meter_status.py.\n"
            f'"use strict";\nconst DECLARED = {text};\n')


def load():
    """{URL path: (content type, bytes)} of every asset, read once."""
    table = {DECLARED: (TYPES[".js"], declared_script().encode("utf-8"))}
    for folder, prefix, names in ((STATIC, "/assets/", None), (vendor_folder(), "/assets/vendor/", VENDOR_FILES)):
        for name in names or sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not _NAME.fullmatch(name) or not os.path.isfile(path):
                continue
            with open(path, "rb") as file:
                table[prefix + name] = (_content_type(name), file.read())
    return table
