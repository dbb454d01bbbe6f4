// The power-cut file system: FUSE mounts whose changes stay volatile until they are
// durable under the portable rules (volume.h states them), and a power cut that
// keeps only what was durable. A Machine plays one computer: its mounts share one
// count of state-changing operations, one operation log and one power supply, so a
// mount nested inside another (a mount point in server/) is cut at the same instant.
//
// A sweep over crash points: one reference run (no cut) tells from operations() how
// many operations N there are and which is which; then for each k in 1..N:
//
//     Machine machine(Model::Strict);
//     machine.mount(backing, install);               // backing: the starting content
//     machine.cut_after(k);
//     ProcessResult r = run_process(program...);     // killed by the cut
//     machine.remount();                             // what survived, mounted again
//     ... run the next program, inspect the tree through the mount ...
//     machine.discard();                             // `backing` as it was, for k+1
//
// The file system serves from memory: each mount loads its backing folder when it
// mounts and writes its tree back when the machine unmounts (not when it discards);
// in between the backing folder is neither read nor written. The kernel's writeback cache is off, so every
// write reaches the model as it happens; a power cut mounts again, so no cache of the
// kernel outlives it.
//
// Mounting needs root and /dev/fuse (fuse_unavailable() says what is missing).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/powercut/volume.h"

namespace qvt::test::powercut {

// One line of the operation log.
struct Operation {
    // 1, 2, ... for state-changing operations (create, mknod, mkdir, symlink, link,
    // write, truncate, fallocate, setattr, rename, exchange, unlink, rmdir), counted
    // across every mount of the machine; 0 for the syncs (fsync, fdatasync, fsyncdir)
    // and for the machine's own events (cut, remount).
    uint64_t number = 0;
    std::string mount;   // the mount's label; empty for the machine's events
    std::string kind;    // "write", "rename", "fsyncdir", "cut", ...
    std::string path;    // relative to the mount's root ("." for the root)
    std::string detail;  // rename: the new path; write: "offset+length"; setattr: what changed

    // "12 install write server/a 0+4096", "- install fsyncdir server", "- cut after 12".
    std::string text() const;
};

// Empty when FUSE file systems can be mounted here; otherwise a line that says why
// ("/dev/fuse is missing: ...").
std::string fuse_unavailable();

// At a cut, before anything more is answered, every process this process started is
// killed with SIGKILL: all its descendants, the program's process group and any group
// or session its children made for themselves (the product's time-limited children
// run in groups of their own), but never this process. Every request after the cut is
// refused with EIO; the program is dead by then and never sees one. While a Machine
// exists this process is the subreaper of its descendants, so an orphan stays a
// descendant and no kill misses it; the killed orphans it adopts are reaped at
// remount() and unmount(), its own children are left to whoever waits for them.
class Machine {
public:
    explicit Machine(Model model = Model::Strict);
    // Unmounts as unmount() does; errors are dropped.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Model model() const;

    // Mounts a volume with the content of `backing` at `mount_point` (both existing
    // folders, the backing folder outside every mount). A mount point may lie inside
    // an earlier mount of this machine. `label` names the mount in the log (default:
    // the mount point's last name). Throws with the reason when it cannot mount.
    void mount(const std::string& backing, const std::string& mount_point, const std::string& label = "");

    // The power goes right after operation number `operation` (see Operation::number)
    // has changed the live tree, before its caller gets an answer (the delayed model
    // counts its metadata as journaled; the strict one drops it). Cutting after each of
    // 1..N and once more after the end (cut_now) covers every crash point of a run of N
    // operations. Throws when that operation is already done.
    void cut_after(uint64_t operation);
    // The power goes now.
    void cut_now();
    bool cut_happened() const;
    // The operation the power went after (0 when it went before any).
    uint64_t cut_point() const;

    // After a cut: every mount is torn down (its connection aborted), each volume keeps
    // only what was durable, and all are mounted again, in their first order. Throws
    // when no cut happened, or when a nested mount point did not survive the cut.
    void remount();
    // Unmounts everything and writes each volume back to its backing folder: the whole
    // live tree after a clean run (an unmount is no power cut), only what survived when
    // a cut happened and no remount followed.
    void unmount();

    // Unmounts everything and leaves each backing folder as it was when it was
    // mounted: a sweep mounts the same starting tree again for its next cut.
    void discard();

    // Count of state-changing operations so far.
    uint64_t operations_done() const;
    std::vector<Operation> operations() const;
    // The log, one Operation::text() a line.
    std::string log_text() const;
    // Also appends every log line to `path` as it happens (for a sweep that must
    // report after a hang).
    void set_log_file(const std::string& path);

    // Syncs (fsync, fdatasync, fsyncdir) for which `which` holds are answered as done
    // but make nothing durable, and are logged with the detail "ignored": a program
    // that leaves out that one sync, for a sweep that must show it finds the loss.
    void ignore_syncs(std::function<bool(const Operation&)> which);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qvt::test::powercut
