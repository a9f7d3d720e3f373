#pragma once
// Compressed batch messages (mqtt_compress 1): each BLE or vehicle-data batch
// goes as one gzip member (RFC 1952) whose content is exactly the JSON text
// the plain message would carry. A subscriber tells the two apart by the
// first two bytes: 0x1F 0x8B for gzip, '{' for JSON.
#include <cstddef>
#include <string>

// zlib level chosen from the upload benchmark's CPU and bytes per row.
constexpr int kGzipLevel = 6;

// Compresses `text` into `out` (replaced) with the one compressor state the
// process keeps, made at its first use and reset for every message. 0, or 1
// when zlib failed (memory): `out` is then empty.
int gzip_batch(const std::string &text, std::string &out);
