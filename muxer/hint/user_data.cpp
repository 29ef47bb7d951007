// Stub until the user-data writer lands.
#include "core.h"
uint32_t WriteUserDataBox(Cursor*, const Blob*) { return MUX_FAIL; }
