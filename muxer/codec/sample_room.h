// The most bytes the core's sample of one frame of n input bytes can take in
// the output buffer, one function per coding the session feeds. The session
// makes this much room before each write, so no frame is refused for want of
// it.
#pragma once

#include <stdint.h>

// Annex B (H.264 and H.265 alike): every NAL unit the core keeps is at least
// one byte behind a start code of at least three bytes and gets a 4-byte
// length in its place, so a frame grows by at most one byte per four input
// bytes (three-byte start codes before one-byte units).
inline uint64_t AnnexBSampleRoom(uint64_t n) { return n + n / 4 + 1; }
inline uint64_t H264SampleRoom(uint64_t n) { return AnnexBSampleRoom(n); }
inline uint64_t HevcSampleRoom(uint64_t n) { return AnnexBSampleRoom(n); }
// A JPEG picture is stored as it is.
inline uint64_t JpegSampleRoom(uint64_t n) { return n; }
// An ADTS frame loses its header.
inline uint64_t AdtsSampleRoom(uint64_t n) { return n; }
// G.711 bytes are stored as they are.
inline uint64_t G711SampleRoom(uint64_t n) { return n; }
