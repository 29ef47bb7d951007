// In-memory searches of the front end: Annex B start codes and JPEG
// start-of-image markers (both from the codec layer), and the run of FF
// bytes in front of a marker.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "jpeg.h"
#include "startcode.h"

// Length of the run of FF bytes that ends at p[i], looking back no further
// than p[0].
inline size_t FFRunEndingAt(const uint8_t* p, size_t i) {
    size_t r = 1;
    while (r <= i && p[i - r] == 0xFF) ++r;
    return r;
}
