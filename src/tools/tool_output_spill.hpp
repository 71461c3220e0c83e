#pragma once
// Moving an oversized tool output into a private file under the data
// directory ("spill/<label>-<pid>-<random>.txt") and leaving the model a head,
// a tail and the file's path; plus the retention rules that keep the folder
// small.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The text to show inline in place of text (head, notice with the file's path,
// tail; at most budget bytes), or nullopt when nothing was spilled: budget 0
// or not below the text's length, empty text, no-storage mode, the file could
// not be written, or the budget leaves no room for a preview. The caller then
// cuts the text itself. The file is created 0600 in a 0700 folder.
std::optional<std::string> tool_output_spill(std::string_view text, const char *label,
                                             size_t budget);

// Runs tool_output_spill_sweep when VORNIX_SPILL_MAINTENANCE_INTERVAL_S
// seconds (default 300; below 1: never) have passed since the last sweep of
// this process, or none has run yet.
void tool_output_spill_maintain();

// Applies the retention rules now (age, file count, total size; files younger
// than an hour survive the count and size rules). 0, or -1 when the spill
// folder's path cannot be built. The out counts may be nullptr.
int tool_output_spill_sweep(size_t *bytes_reclaimed, size_t *files_reclaimed);

// The label as it appears in file names: only A-Z, a-z, 0-9, '_' and '-',
// at most 63 of them; "tool" when nothing is left.
std::string tool_output_spill_label(const char *label);
// Whether a file name has the spill form <label>-<digits>-<digits>.txt.
bool tool_output_spill_is_spill_name(std::string_view name);
// Forgets when the last sweep ran, so the next maintain sweeps (for tests).
void tool_output_spill_reset_maintenance();
