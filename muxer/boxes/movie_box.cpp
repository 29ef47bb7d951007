// Stub until the moov tree lands.
#include "core.h"
uint32_t WriteMoovBox(Instance*, uint32_t*) { return MUX_FAIL; }
uint64_t GetTime1904() { return 0; }
