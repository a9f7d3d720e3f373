#pragma once
// The history_logger thread (only when sensor 2 is enabled): one history row
// at every whole multiple of the sensing rate while the file is below its
// size limit, compaction while it is at or above, and pruning of the rows the
// uploader has sent.

namespace gps {

// Thread entry (pthread signature). Returns when a stop is requested.
void *history_logger(void *);

} // namespace gps
