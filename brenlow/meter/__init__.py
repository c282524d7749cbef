"""The meters over OPC UA: one reading through the op, why a reading failed, the start check,
the simulated meter, and `check`."""
