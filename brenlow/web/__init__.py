"""`brenlow serve`: a small read-only web application over what the loggers write in an output
folder. server.py listens and answers, routes.py maps requests to answers and checks their
parameters, live.py reads the running lab from the CSV tail and events.csv, history.py the past
runs from the DuckDB file (read-only, briefly, through brenlow.storage.ledger), assets.py the page files,
the bundled chart library (uPlot) and declared.js, the fields of a reading and the words of a
meter's states that the pages render from (brenlow.core.reading, brenlow.core.meter_status)."""
