#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const RunDiagnosticArgs&) { return not_implemented("run-diagnostic"); }

Outcome handle(const RunOutputArgs&) { return not_implemented("run-output"); }

Outcome handle(const HostRunArgs&) { return not_implemented("host-run"); }

}  // namespace ipu::app
