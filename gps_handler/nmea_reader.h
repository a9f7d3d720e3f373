#pragma once
// The nmea_reader thread: door inputs, serial NMEA input, and the current row
// rewritten once per completed GGA -> VTG -> GSA -> any-sentence cycle.

namespace gps {

// Position in the sentence cycle: 0 waits for a GGA with fix, 1 for a VTG,
// 2 for a GSA, 3 for any sentence (which completes the cycle).
struct SentenceCycle {
    unsigned step = 0;
};

// Feeds every sentence of one read (text up to its first NUL) through the
// cycle, writing the current row at each completion.
void scan_batch(const char *batch, SentenceCycle &cycle);

// Thread entry (pthread signature). Returns when a stop is requested, or at
// once with a stop request of status 4 when a gate cannot be set up.
void *nmea_reader(void *);

} // namespace gps
