#pragma once
// The test's side of the preloaded flash (sim/flash): the power cut itself,
// which puts back what the last syncs left, and the counters of what reached
// the flash.
#include <cstdint>
#include <string>

// Kinds of file, as the counters are indexed.
enum FlashKind { flash_database = 1, flash_wal, flash_shm, flash_other, flash_kinds };

struct FlashCounters {
    uint64_t bytes[flash_kinds];   // written with write/pwrite
    uint64_t writes[flash_kinds];  // calls that wrote something
    uint64_t syncs[flash_kinds];   // fsync and fdatasync
};

// Reads the counters file a preloaded program keeps up to date. 0, or 1
// (counters all zero) when there is none yet.
int read_flash_counters(const std::string &path, FlashCounters &counters);

// The power cut, once every program using the flash has been killed: each
// file directly in `flash_dir` takes the content of its synced copy in
// `shadow_dir`, and a file that was never synced is removed. Shared-memory
// index files ("-shm") stay as they are, as they would on a board. 0, or 1
// when a file could not be restored.
int flash_power_cut(const std::string &flash_dir, const std::string &shadow_dir);

// A cut that also keeps part of what was never synced, as flash does when
// the power goes in the middle of writes: of each file's pages (of
// `page_size` bytes) written since its last sync, a random part reaches the
// restored file, in no particular order; of the names created since the
// directory was last synced, a random part is gone, content and all. Then
// as flash_power_cut. `seed` makes the choice repeatable. Counts what it
// did in `torn` when given: pages kept, pages lost, names dropped.
struct FlashTear {
    uint64_t pages_kept = 0;
    uint64_t pages_lost = 0;
    uint64_t names_dropped = 0;
};
int flash_power_cut_torn(const std::string &flash_dir, const std::string &shadow_dir, uint32_t seed,
                         size_t page_size = 512, FlashTear *torn = nullptr);
