// In-memory searches of the front end's counters, all from the codec layer:
// Annex B start codes, JPEG start-of-image markers and the run of FF bytes in
// front of a marker.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "jpeg.h"
#include "startcode.h"
