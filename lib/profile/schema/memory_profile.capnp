@0xbe7b94f96381ffda;
# Memory profile: for every tile, the regions of tile memory that the compiled
# application uses.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu::profile::schema");

struct MemoryRegion {
  address @0 :UInt32;
  size @1 :UInt32;
  hasTensor @2 :Bool;
  tensor @3 :UInt64;
  liveStart @4 :UInt64;
  liveEnd @5 :UInt64;     # all ones: live to the end
  category @6 :Text;
  name @7 :Text;
}

struct TileMemory {
  logicalTile @0 :UInt32;
  physicalTile @1 :UInt32;
  regions @2 :List(MemoryRegion);
}

struct MemoryProfile {
  version @0 :UInt32;
  first @1 :UInt32;       # kept, not interpreted
  second @2 :UInt32;      # kept, not interpreted
  tiles @3 :List(TileMemory);
}
