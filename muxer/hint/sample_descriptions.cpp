// Stub until the sample descriptions land.
#include "core.h"
uint32_t WriteStsdBox(Cursor*, StreamRecord*) { return MUX_FAIL; }
