// Stub until hint metadata lands.
#include "core.h"
uint32_t WriteTrackUserDataBox(Cursor*, StreamRecord*) { return MUX_FAIL; }
