// No hint generator yet: a write to a hinted stream fails.
#include "core.h"
uint32_t PacketizeSample(StreamRecord*, BufCtx*, uint32_t, uint32_t) { return MUX_FAIL; }
