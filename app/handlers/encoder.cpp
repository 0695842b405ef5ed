#include "handlers.hpp"

namespace ipu::app {

Outcome handle(const EncoderPlanArgs&) { return not_implemented("encoder-plan"); }

Outcome handle(const EncoderReferenceArgs&) { return not_implemented("encoder-reference"); }

}  // namespace ipu::app
