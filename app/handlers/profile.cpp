#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const ProfileInspectArgs&) { return not_implemented("profile-inspect"); }

Outcome handle(const ProfileQueryArgs&) { return not_implemented("profile-query"); }

Outcome handle(const MemoryInspectArgs&) { return not_implemented("memory-inspect"); }

}  // namespace ipu::app
