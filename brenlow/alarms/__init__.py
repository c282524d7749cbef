"""A meter's alarms: the rules that open, change and close events, events.csv, the on-alarm
program, and what the logger does with each transition."""
