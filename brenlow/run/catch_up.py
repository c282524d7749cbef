"""At a logger's start, the readings of earlier runs that only the CSV files hold (their logger
was killed, or the database could not be written before it ended) are added to the database by
a child process, so that the first reading is not delayed; one line says what was added."""
from brenlow.core.forked import ForkedCall
from brenlow.core.records import counted, folded
from brenlow.storage import repair, run_ids


class CatchUp:
    """The child adding them (a context manager that waits for it at the end of the run)."""

    def __init__(self, host, files, console):
        self._call = None
        runs = run_ids.unstored(files.folder)
        if runs and files.csv_all:
            self._call = ForkedCall(lambda: self._add(host, files, runs, console))

    @staticmethod
    def _add(host, files, runs, console):
        try:
            added, _ = repair.backfill(host, files.duckdb, files.csv_all)
        except Exception as error:  # noqa: BLE001  (the child's one word on any failure)
            console.warn(f"warning: cannot add the earlier runs' readings only in the CSV files to {files.duckdb} "
                         f"({error}): brenlow repair adds them")
            return False
        for run in runs:
            run_ids.mark_stored(files.folder, run)
        earlier = {key: ranges for key, ranges in added.items() if folded(key[0]) in runs}
        if earlier:
            count = sum(repair.count_added(ranges) for ranges in earlier.values())
            console.say(f"added {counted(count, 'reading')} of {counted(len({run for run, _ in earlier}), 'earlier run')} "
                        f"that only the CSV files held to {files.duckdb}")
        return True

    @property
    def running(self):
        return self._call is not None and not self._call.finished()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._call is not None:
            try:
                self._call.result()
            except ChildProcessError:
                pass
        return False
