#include "run/swap_sequence.h"

#include <optional>

#include "config/json_text.h"
#include "config/release_hold.h"
#include "platform/files.h"
#include "run/server_stack.h"

namespace qvt {

void log_swap_failure(Run& run, const SwapFailure& failure, const std::string& consequence) {
    log_message(run.log, "ERROR: " + failure.step() + " failed (" + failure.why() + "); " + consequence, "", "error");
}

void record_versions(const Run& run, const std::string& text) {
    write_file_atomic(run.settings.DOCKER_PATH + "/versions.json", text, 0644);
}

void finish_swap(Run& run, ServerSwap& swap) {
    try {
        swap.finish();
    } catch (const SwapFailure& failure) {
        log_swap_failure(run, failure, "the next run completes it");
    }
}

bool ensure_room_for_swap(Run& run, ServerSwap& swap) {
    const std::string& folder = run.settings.DOCKER_PATH;
    std::string shortage;
    try {
        FreeRoom free = free_room(folder);
        if (run.free_space_override) free.bytes = *run.free_space_override;
        // Counted in the blocks of this file system: a copy of many small files takes
        // far more than the sum of their sizes, and an inode each.
        const Room needed = swap.room_needed(free.block_size);
        if (free.bytes < needed.bytes)
            shortage = std::to_string(free.bytes) + " bytes free, " + std::to_string(needed.bytes) + " bytes needed";
        else if (free.inodes && *free.inodes < needed.inodes)
            shortage =
                std::to_string(*free.inodes) + " inodes free, " + std::to_string(needed.inodes) + " inodes needed";
        else
            return true;
    } catch (const std::exception& e) {
        // Counted in the most common block size, for the line only.
        shortage = std::string(e.what()) + ", " + std::to_string(swap.room_needed(4096).bytes) + " bytes needed";
    }
    // A full disk in the middle of the exchange would leave a release to restore with
    // the stack down; refusing now leaves the running stack as it is.
    log_message(
        run.log,
        "ERROR: not enough room for the swap in " + folder + " (" + shortage + "); the running stack is left as it is",
        "", "error");
    try {
        // Nothing has moved yet: this only drops the journal.
        swap.restore_previous_release();
    } catch (const SwapFailure& failure) {
        log_swap_failure(run, failure, "the next run tries again");
        return false;
    }
    finish_swap(run, swap);
    return false;
}

ExchangeOutcome exchange_releases(Run& run, ServerSwap& swap) {
    // The stack is down only for the exchange; the release that was running stays
    // aside until the other one is completely in place.
    server_stack_down(run);
    std::optional<std::string> staging_left;
    bool failed = false;
    bool restored = true;
    try {
        staging_left = swap.replace_server_folder();
    } catch (const SwapFailure& failure) {
        failed = true;
        log_swap_failure(run, failure, "bringing the previous release back");
        try {
            swap.restore_previous_release();
        } catch (const SwapFailure& restore_failure) {
            // The journal stays: the next run tries again before anything else.
            restored = false;
            log_swap_failure(run, restore_failure, "the next run tries again");
        }
    }
    const bool up = server_stack_up(run);
    change_folder(run.settings.DOCKER_PATH);
    if (failed) {
        // versions.json still names the release that was running, which is what runs.
        if (restored) finish_swap(run, swap);
        return ExchangeOutcome::Restored;
    }
    if (staging_left)
        log_message(run.log, "ERROR: removing the staging folder failed (" + *staging_left + ")", "", "error");

    // Only now, whatever the stack-up gave: an earlier end leaves the old versions, so
    // the next conditional run sees the difference again.
    record_versions(run, swap.versions_text());
    return up ? ExchangeOutcome::Exchanged : ExchangeOutcome::StackNotUp;
}

std::optional<Json> hold_on_release_left(const std::string& left_versions_text) {
    try {
        Json left = parse_json_limited(left_versions_text, "the versions of the release rolled back from");
        if (left.is_object()) return left;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool hold_release_left(Run& run, const std::string& left_versions_text) {
    const std::optional<Json> left = hold_on_release_left(left_versions_text);
    if (!left) {
        log_message(run.log, "no hold is put on the release rolled back from: its versions are not a JSON object");
        return true;
    }
    try {
        write_release_hold(run.settings, *left);
        return true;
    } catch (const std::exception& e) {
        log_message(run.log,
                    "ERROR: cannot put a hold on the release rolled back from; the swap journal stays for the next "
                    "run to complete: ",
                    e, "error");
        return false;
    }
}

void lift_release_hold(Run& run) {
    try {
        clear_release_hold(run.settings);
    } catch (const std::exception& e) {
        log_message(run.log, "Unable to lift the release hold: ", e);
    }
}

}  // namespace qvt
