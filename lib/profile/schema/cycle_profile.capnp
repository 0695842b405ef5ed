@0xab4f14b886f06690;
# Cycle profile: for every profiled tile, the scheduled steps it executed with
# the tile's cycle counter at the start and end of each.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu::profile::schema");

enum StepKind {
  exchange @0;
  compute @1;
  synchronization @2;
  idle @3;
}

struct MetadataEntry {
  name @0 :Text;
  value @1 :Text;
}

struct ProfileStep {
  id @0 :UInt32;          # kept, not interpreted
  phase @1 :UInt32;
  epoch @2 :UInt32;
  kind @3 :StepKind;
  operation @4 :Text;
  kernel @5 :Text;
  metadata @6 :List(MetadataEntry);
}

struct CycleSample {
  startCycle @0 :UInt32;
  endCycle @1 :UInt32;
  step @2 :ProfileStep;
}

struct TileProfile {
  physicalTile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct Profile {
  version @0 :UInt32;
  reserved @1 :UInt32;    # not read
  clockHz @2 :UInt64;
  tiles @3 :List(TileProfile);
}
