# Profile analysis: a small cycle profile and memory profile written in Cap'n
# Proto's text form and encoded with the capnp tool against the program's own
# schemas, then inspected, queried and rendered.
schema_dir=lib/profile/schema
cat > "$work/cycle.txt" <<'PROFILE'
( version = 3, clockHz = 1330000000,
  tiles = [
    ( physicalTile = 0, samples = [
      ( startCycle = 1000, endCycle = 1400, step = ( phase = 1, epoch = 0, kind = compute,
          operation = "encoder/attention/qk_matmul", kernel = "MatMulPartial_f32",
          metadata = [ ( name = "layer", value = "0" ) ] ) ),
      ( startCycle = 1400, endCycle = 1460, step = ( phase = 2, kind = exchange, operation = "encoder/attention/exchange" ) ),
      ( startCycle = 1460, endCycle = 1472, step = ( phase = 3, kind = synchronization, operation = "sync" ) ),
      ( startCycle = 1472, endCycle = 1700, step = ( phase = 4, kind = compute,
          operation = "encoder/ffn/gelu", kernel = "GeluApprox_f32",
          metadata = [ ( name = "layer", value = "0" ), ( name = "active", value = "false" ) ] ) ) ] ),
    ( physicalTile = 1, samples = [
      ( startCycle = 50, endCycle = 490, step = ( phase = 1, epoch = 0, kind = compute,
          operation = "encoder/attention/qk_matmul", kernel = "MatMulPartial_f32",
          metadata = [ ( name = "layer", value = "0" ) ] ) ),
      ( startCycle = 490, endCycle = 540, step = ( phase = 2, kind = exchange, operation = "encoder/attention/exchange" ) ),
      ( startCycle = 540, endCycle = 552, step = ( phase = 3, kind = synchronization, operation = "sync" ) ),
      ( startCycle = 552, endCycle = 700, step = ( phase = 4, kind = idle, operation = "wait" ) ) ] ),
    ( physicalTile = 64, samples = [
      ( startCycle = 0, endCycle = 380, step = ( phase = 1, epoch = 0, kind = compute,
          operation = "encoder/attention/qk_matmul", kernel = "MatMulPartial_f32",
          metadata = [ ( name = "layer", value = "0" ) ] ) ),
      ( startCycle = 380, endCycle = 470, step = ( phase = 2, kind = exchange, operation = "encoder/attention/exchange" ) ) ] ) ] )
PROFILE
capnp encode "$schema_dir/cycle_profile.capnp" Profile < "$work/cycle.txt" > "$work/cycle.prof"

cat > "$work/memory.txt" <<'PROFILE'
( version = 1, tiles = [
    ( logicalTile = 0, physicalTile = 0, regions = [
      ( address = 0x4c000, size = 4096, hasTensor = true, tensor = 3, liveStart = 0, liveEnd = 5,
        category = "tensor", name = "encoder/q \"weights\"" ),
      ( address = 0x4d000, size = 512, liveStart = 0, liveEnd = 0xffffffffffffffff,
        category = "stack", name = "worker\tstack" ) ] ),
    ( logicalTile = 1, physicalTile = 64, regions = [
      ( address = 0x4c000, size = 256, category = "code", name = "kernels" ) ] ) ] )
PROFILE
capnp encode "$schema_dir/memory_profile.capnp" MemoryProfile < "$work/memory.txt" > "$work/memory.prof"

step profile-inspect "$work/cycle.prof"
step profile-query "$work/cycle.prof" --samples 2
step profile-query "$work/cycle.prof" --group-by phase --kind exchange --json
step profile-query "$work/cycle.prof" --group-by metadata --metadata-key layer --at 100
step memory-inspect "$work/memory.prof"
step memory-inspect "$work/memory.prof" --tile 64
step profile-render "$work/cycle.prof" -o "$work/profile.html"
