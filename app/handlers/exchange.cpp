#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const ExchangePlanArgs&) { return not_implemented("exchange-plan"); }

}  // namespace ipu::app
