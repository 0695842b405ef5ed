#pragma once
// One simulated chip per fuzz process (64 tiles: one loader batch, so that loads stay quick),
// with the Device opened on it and initialised.

#include <cstdlib>
#include <memory>

#include "ipu/driver/device.hpp"
#include "sim_fixture.hpp"

namespace ipu::fuzz {

inline test::SimChip& sim_chip() {
  static test::SimChip* sim = new test::SimChip(R"({"power_on": {"tiles": 64}})");
  return *sim;
}

inline driver::Device& initialised_device() {
  static driver::Device* device = [] {
    driver::Device& d = sim_chip().device();
    if (!d.initialize()) std::abort();
    return &d;
  }();
  return *device;
}

}  // namespace ipu::fuzz
