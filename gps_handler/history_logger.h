#pragma once
// The history_logger thread (only when sensor 2 is enabled): one history row
// at every whole multiple of the sensing rate while the file is below its
// size limit; at the limit no row, and a compaction once pruning has freed
// enough to bring the file below it; pruning of the rows the uploader has
// sent. Rows the history cannot take (full disk, read-only or missing
// directory) are kept in memory and written once it can.

namespace gps {

// Thread entry (pthread signature). Returns when a stop is requested.
void *history_logger(void *);

} // namespace gps
