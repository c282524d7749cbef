"""What a run is asked to do: every `log` option declared once, the config file, a lab's meters,
the flush rule."""
