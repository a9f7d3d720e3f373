#pragma once
// The uploader's cursor for sensor 2, "/tmp/sensor2_lastptr.db": LASTDBID of
// LastPtr is the highest history DBID the broker has confirmed. Read here
// (read-only), written only by the uploader.
#include <cstdint>
#include <sqlite3.h>

namespace gps {

struct UploadCursor {
    sqlite3 *db = nullptr;        // open from the first successful open on
    uint64_t last_uploaded = 0;   // LASTDBID as last read
};

// When the cursor file exists and this process may read and write it, reads
// LASTDBID and deletes the history rows up to it. Nothing happens while the
// file is absent. 0, or 1 after the lines of the step that failed.
int prune_uploaded_rows(UploadCursor &cursor);

// Closes the cursor database if it is open.
void close_upload_cursor(UploadCursor &cursor);

} // namespace gps
