"""Commands and checks over the lab's record: verifying a data folder."""
