#pragma once
// What the tiles of the simulated chip run: the secondary bootloader that the
// loader installs, then the loaded application. The chip always runs both
// device programs (boot_program.cpp, application_program.cpp); what the
// application does at its external synchronisations is made of behaviours
// chosen in DIR/sim.json ("device_program": {"application": [...]}).

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

namespace ipu::sim {

class Chip;

// Where the tiles are, as the device programs see it. Persisted in the chip
// state, so a later process sees the application a `load` left running.
enum class Phase : std::uint32_t {
  Idle = 0,          // no program (power-on, after an ICU reset)
  Bootloader = 1,    // the autoloader installed the secondary bootloader; batches arrive on GS1
  Started = 2,       // the sentinel started the application; the initial synchronisation is next
  Synchronised = 3,  // initial synchronisation passed; waiting for the release (GS1 = 1)
  Released = 4,      // the application runs and passes external syncs on GS2 credits
};

const char* phase_name(Phase phase);

inline constexpr std::uint32_t kMaxProgramTiles = 5120;
// An application has at most this many behaviours, each with this many
// persisted state words.
inline constexpr std::uint32_t kMaxBehaviours = 32;
inline constexpr std::uint32_t kBehaviourWords = 8;

struct ProgramState {
  Phase phase;
  std::uint32_t boot_tiles;    // tiles 0 .. boot_tiles-1 received the bootloader
  std::uint32_t batches;       // tile batches received since the bootloader started
  std::uint32_t loaded_tiles;  // tiles whose image the bootloader wrote
  std::uint64_t syncs;         // external syncs passed since the release
  // Virtual times (ns) at which the programs' own count-backs of GS1 and
  // GS2 take effect; a mark handed before then overlaps the previous one.
  std::uint64_t gs1_due_ns;
  std::uint64_t gs2_due_ns;
  // When the bootloader has read the batch the host handed (virtual ns;
  // 0 when none is in flight): it copies the batch then, not at the mark.
  std::uint64_t batch_due_ns;
  std::uint8_t loaded[kMaxProgramTiles / 8];  // bit per tile: image written in this load
  // What each application behaviour holds between host actions (its due
  // times, call progress, credit counts), so that a later process
  // continues where an earlier one stopped.
  std::uint64_t behaviour[kMaxBehaviours][kBehaviourWords];
  std::uint64_t behaviour_hash;  // the application list the words belong to

  bool is_loaded(std::uint32_t tile) const {
    return tile < kMaxProgramTiles && (loaded[tile / 8] >> (tile % 8)) & 1;
  }
};

// One behaviour of the running application. The application program calls
// its behaviours in configuration order. Each external synchronisation
// consumes one GS2 credit the host handed (a store of n to GS2 hands n
// credits); a behaviour may refuse a sync, which leaves the credit (and
// every later one of that store) unconsumed: the host then sees GS2 never
// clear.
class Behaviour {
 public:
  virtual ~Behaviour() = default;
  // The host released the application (GS1 = 1 after the initial sync).
  virtual void on_release(Chip& chip) { (void)chip; }
  // External sync number `sync` (0 = the first after the release). Return
  // false to stall the application at this sync.
  virtual bool on_sync(Chip& chip, std::uint64_t sync) {
    (void)chip, (void)sync;
    return true;
  }
  // The host attached (true) or detached (false) host buffer `id`.
  virtual void on_buffer(Chip& chip, std::uint32_t id, bool attached) { (void)chip, (void)id, (void)attached; }
  // Virtual time advanced to `now`.
  virtual void on_time(Chip& chip, std::chrono::nanoseconds now) { (void)chip, (void)now; }
  // Whether outputs for the host are due at a coming count-back.
  virtual bool host_data_due() { return false; }

  // Where the behaviour keeps the words it holds between host actions: the
  // chip binds them to its persisted state; unbound, they are the
  // behaviour's own.
  void bind(std::span<std::uint64_t, kBehaviourWords> words) { state_ = words; }

 protected:
  std::span<std::uint64_t, kBehaviourWords> state() { return state_; }

 private:
  std::array<std::uint64_t, kBehaviourWords> own_{};
  std::span<std::uint64_t, kBehaviourWords> state_{own_};
};

}  // namespace ipu::sim
