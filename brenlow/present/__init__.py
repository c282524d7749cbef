"""Reading the stored runs back for people: the summary, the plot, `show`, `plot` and `export`."""
