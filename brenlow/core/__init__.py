"""What every part shares: a reading's declaration, a meter's states, errors and exit statuses,
times and counts in words, the ops' host, and the process plumbing (stop signals, a call in a
child process). Imports nothing else of brenlow."""
