"""`brenlow log`: the run engine (a worker process per meter, this process the one writer of the
stores), its schedule, the console's views of a run, and the end of a run."""
