#pragma once
// One-line pictures of the device's state, read through the tile debug
// interface, that explain why a run failed. Reading never fails: a read
// that fails shows its error in the text.

#include <string>

#include "ipu/driver/device.hpp"
#include "ipu/package/application.hpp"

namespace ipu::runtime {

// After a failed call of a direct run:
// "context0=[n0, n1, n2, n3], read_errors=N, supervisor_exceptions=[...]".
// The counts are the tiles whose supervisor is in state 0..3; each of the
// first 8 trapped supervisors (state 3) shows as "TILE:EXCEPTION@PC", the
// exception as Ok(variant name) and the program counter as Ok(decimal), or
// Err(driver error in debug form).
std::string device_state_summary(driver::Device& device, const package::Application& application);

// The supervisor states of the generated host graph's tiles:
// "0=N [tiles], 1=N [tiles], 2=N [tiles], 3=N [tiles], errors=N,
// supervisor_exceptions=[...], active_contexts=[...], milestones=[...]".
std::string supervisor_state_summary(driver::Device& device, const package::Application& application);

// The first 16 words of the input and output bindings' slices in tile
// memory: "NAME@TILE:0xADDRESS=0xVALUE8, ...".
std::string host_source_summary(driver::Device& device, const package::Application& application);

}  // namespace ipu::runtime
