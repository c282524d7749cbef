"""`brenlow serve`: a small web application over what the loggers write in an output folder,
where the folder's users log in to add notes and sign runs. server.py listens and answers (over
TLS: tls.py), gate.py decides who may reach what, routes.py maps reads to answers and checks
their parameters, actions.py the POSTs (a login, a note, a signature), logins.py checks
passwords and keeps the sessions (sessions.py), the failures that lock a name or an address
(lockouts.py) and the refusals told to the audit trail (refusals.py). live.py reads the running
lab from the CSV tail and events.csv, history.py the past runs from the DuckDB file (read-only,
briefly, through brenlow.storage.ledger), assets.py the page files, the bundled chart library
(uPlot) and declared.js, the fields of a reading and the words of a meter's states that the
pages render from (brenlow.core.reading, brenlow.core.meter_status)."""
