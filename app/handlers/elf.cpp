#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const KernelCompileArgs&) { return not_implemented("kernel-compile"); }

Outcome handle(const ObjectInspectArgs&) { return not_implemented("object-inspect"); }

Outcome handle(const ObjectLinkArgs&) { return not_implemented("object-link"); }

}  // namespace ipu::app
