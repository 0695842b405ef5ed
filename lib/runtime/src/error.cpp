/*
 * Builds a runtime error whose causes list the driver error's message first, then that error's own
 * causes in order.
 */
#include "ipu/runtime/error.hpp"

namespace ipu::runtime {

RuntimeError RuntimeError::with_cause(std::string message, const driver::DriverError& cause) {
  std::vector<std::string> causes{cause.message()};
  for (auto& c : cause.causes()) causes.push_back(std::move(c));
  return RuntimeError(std::move(message), std::move(causes));
}

}  // namespace ipu::runtime
