// Rebuilding a directory as a power cut would leave it, from a copy taken
// before the run and the journal the preloaded library wrote during it.
//
// What survives, by default exactly:
//   - a name is there only if its directory was synced after the name was
//     made (or it was there before the run and its directory was not synced
//     since without it);
//   - a file holds the data it had at its last sync (fsync, fdatasync, sync,
//     syncfs, or a write on a descriptor opened O_SYNC/O_DSYNC), or the data
//     it had before the run, or nothing when it was made during the run and
//     never synced.
// With a seed, each write made after a file's last sync is also kept, dropped
// or torn: torn keeps some of its 512-byte sectors and not others, never a
// byte that was not written (a file grown by a kept piece reads zeros in the
// gap). Sizes set after the last sync are kept or not. Names stay exactly as
// synced.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal.h"

namespace powercut {

inline constexpr std::size_t kSector = 512;

struct RebuildOptions {
    std::optional<std::uint64_t> seed;  // none: exactly the synced state
};

struct RebuildReport {
    std::size_t records = 0;     // whole records read
    std::size_t tail_bytes = 0;  // bytes after the last whole record, ignored
    std::size_t files = 0, dirs = 0;
    std::size_t writes_kept = 0, writes_dropped = 0, writes_torn = 0;  // seeded only
};

// Copies regular files and folders of from into to (made; must not exist).
bool copy_tree(const std::string& from, const std::string& to, std::string& error);

// Reads a journal file; false when it cannot be read.
bool read_journal(const std::string& path, JournalContents& out, std::string& error);

// Rebuilds into out (made; must not exist or be empty).
bool rebuild(const std::string& base_copy, const std::string& journal, const std::string& out,
             const RebuildOptions& options, RebuildReport& report, std::string& error);

// One line describing a record, for the journal dump.
std::string describe(const RawRecord& r);

// Where the preloaded library was built.
std::string shim_path();

// The variables that preload the library watching dir, with its journal in
// journal (both made absolute). AddressSanitizer's check that its runtime
// comes first is turned off: a program linked with the shared runtime would
// refuse the preload; one linked with the static runtime (clang's) has it
// first anyway.
std::vector<std::pair<std::string, std::string>> shim_environment(const std::string& dir,
                                                                  const std::string& journal);

// Sets those variables; for a child about to exec.
void set_shim_environment(const std::string& dir, const std::string& journal);

// Starts args[0] with args, the library preloaded and watching dir, its
// journal in journal, its output into output_file (discarded when empty) and
// TAQEL_DIR set when taqel_dir is not empty.
pid_t spawn_under_shim(const std::vector<std::string>& args, const std::string& dir, const std::string& journal,
                       const std::string& taqel_dir = "", const std::string& output_file = "");

}  // namespace powercut
