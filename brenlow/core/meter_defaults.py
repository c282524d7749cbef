"""The meter read when none is named: the virtual pH meter's endpoint and nodes, the same
defaults the op "opcua_ph_source" has."""
DEFAULT_ENDPOINT = "opc.tcp://127.0.0.1:4840/VirtualPhServer"
DEFAULT_PH_NODE = "ns=2;s=VirtualPhMeter01.pH"
DEFAULT_TEMPERATURE_NODE = "ns=2;s=VirtualPhMeter01.temperature"
