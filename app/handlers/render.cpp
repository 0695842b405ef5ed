#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const ProfileRenderArgs&) { return not_implemented("profile-render"); }

}  // namespace ipu::app
