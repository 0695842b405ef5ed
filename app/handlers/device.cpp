#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const DeviceProbeArgs&) { return not_implemented("device-probe"); }

Outcome handle(const DeviceContextArgs&) { return not_implemented("device-context"); }

Outcome handle(const DeviceReadMemoryArgs&) { return not_implemented("device-read-memory"); }

}  // namespace ipu::app
