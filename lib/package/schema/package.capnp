# Application package file: one message with an Application root.
#
# Fields are declared in the order of their place in the file; the
# ordinals are consecutive so that the Cap'n Proto layout rules put every
# data field at its fixed byte offset and every pointer at its fixed index.
@0x9bbada82d756bdf0;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu::package::schema");

struct Application {
  formatVersion @0 :UInt32;              # data byte 0
  compiler @1 :Text;                     # pointer 0
  architecture @2 :Text;                 # pointer 1
  memoryBase @3 :UInt32;                 # data byte 4
  memorySize @4 :UInt32;                 # data byte 8
  blobs @5 :List(Blob);                  # pointer 2
  tiles @6 :List(TileImage);             # pointer 3
  inputs @7 :List(Binding);              # pointer 4
  outputs @8 :List(Binding);             # pointer 5
  weights @9 :List(Binding);             # pointer 6
  hostExchange @10 :HostExchange;        # pointer 7
  entryPoints @11 :List(EntryPoint);     # pointer 8
  buildDigest @12 :Data;                 # pointer 9
  configWrites @13 :List(ConfigWrite);   # pointer 10
}

enum BlobCompression {
  none @0;
  zstd @1;
}

struct Blob {
  rawLength @0 :UInt64;                  # data byte 0
  digest @1 :Data;                       # pointer 0
  compression @2 :BlobCompression;       # data byte 8
  payload @3 :Data;                      # pointer 1
}

struct TileImage {
  physicalTile @0 :UInt32;               # data byte 0
  entry @1 :UInt32;                      # data byte 4
  command @2 :UInt32;                    # data byte 8
  diagnostic @3 :UInt32;                 # data byte 12
  segments @4 :List(Segment);            # pointer 0
}

struct Segment {
  address @0 :UInt32;                    # data byte 0
  memorySize @1 :UInt32;                 # data byte 4
  blob @2 :UInt32;                       # data byte 8
  fileSize @3 :UInt32;                   # data byte 12
  blobOffset @4 :UInt64;                 # data byte 16
  flags @5 :UInt32;                      # data byte 24
}

struct Binding {
  name @0 :Text;                         # pointer 0
  dtype @1 :Text;                        # pointer 1
  shape @2 :List(UInt32);                # pointer 2
  slices @3 :List(RegionSlice);          # pointer 3
}

struct RegionSlice {
  tile @0 :UInt32;                       # data byte 0
  address @1 :UInt32;                    # data byte 4
  offset @2 :UInt64;                     # data byte 8
  size @3 :UInt64;                       # data byte 16
}

struct HostExchange {
  startupMark @0 :UInt32;                # data byte 0
  commandPage @1 :UInt32;                # data byte 4
  commandOffset @2 :UInt64;              # data byte 8
  pages @3 :List(HostPage);              # pointer 0
  pageTable @4 :List(UInt32);            # pointer 1
  calls @5 :List(HostCall);              # pointer 2
}

struct HostPage {
  id @0 :UInt32;                         # data byte 0
  size @1 :UInt64;                       # data byte 8
}

struct HostCall {
  name @0 :Text;                         # pointer 0
  command @1 :UInt32;                    # data byte 0
  phases @2 :UInt32;                     # data byte 4
  invocations @3 :UInt32 = 1;            # data byte 8, stored XOR 1
  inputs @4 :List(HostSlice);            # pointer 1
  outputs @5 :List(HostSlice);           # pointer 2
  inputBatchEnds @6 :List(UInt32);       # pointer 3
  outputBatchEnds @7 :List(UInt32);      # pointer 4
}

struct HostSlice {
  page @0 :UInt32;                       # data byte 0
  pageOffset @1 :UInt64;                 # data byte 8
  hostOffset @2 :UInt64;                 # data byte 16
  size @3 :UInt64;                       # data byte 24
}

struct EntryPoint {
  name @0 :Text;                         # pointer 0
  entryValue @1 :UInt32;                 # data byte 0
  externalSyncs @2 :UInt32;              # data byte 4
}

struct ConfigWrite {
  offset @0 :UInt32;                     # data byte 0
  value @1 :UInt32;                      # data byte 4
}
