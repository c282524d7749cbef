// The _fieldtap module: OPC UA acquisition for brenlow. It is compiled against the open62541
// headers but not linked to the library, so the host must load libopen62541 into the process
// (globally) before importing it; otherwise the import fails naming the missing UA_ symbol.
#include "fieldtap/ops.hpp"

PYBIND11_MODULE(_fieldtap, module) {
    frame::register_ops(module, "C++ OPC UA pipeline_backend ops for brenlow (requires open62541)",
                        {fieldtap::opcua_ph_source_entry});
}
