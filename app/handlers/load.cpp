#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const LoadArgs&) { return not_implemented("load"); }

}  // namespace ipu::app
