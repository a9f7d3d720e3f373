#pragma once
// The receiver's serial line, played by a pseudo-terminal: its slave side is
// linked where the daemon opens its port ($QUORIN_ROOT/dev/ttyS1), bytes
// written to the master arrive there as from a UART. What a pty cannot play:
// the line speed (bytes arrive as fast as they are written; pacing is the
// writer's), parity and framing errors, and modem-control lines.
#include <atomic>
#include <cstddef>
#include <string>

struct GpsLine {
    int master = -1;
    int slave = -1;          // held open so data waits for a reader and no hangup occurs
    std::string slave_name;  // /dev/pts/N
    std::string link;        // where the slave is linked
};

// Opens a pty, sets it raw (a UART echoes nothing) and links its slave at
// `link`, replacing whatever is there in one rename. 0, or 1 with a message on
// stderr.
int gps_line_open(GpsLine &line, const std::string &link);

// Writes all of `data`, waiting while no reader makes room. 0, or 1 on an
// error or when a signal interrupts the wait with `stop` set.
int gps_line_write(GpsLine &line, const char *data, size_t size, const std::atomic<bool> *stop = nullptr);

// Bytes written that no reader has taken yet.
int gps_line_pending(const GpsLine &line);

// Waits until a reader has taken every byte written, or `stop` is set, or
// `timeout_ms` passes (negative: no limit). true when drained.
bool gps_line_wait_drained(const GpsLine &line, int timeout_ms, const std::atomic<bool> *stop = nullptr);

// Removes the link if it still points to this line's slave, closes both sides.
void gps_line_close(GpsLine &line);
