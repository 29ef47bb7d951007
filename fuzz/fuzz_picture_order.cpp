// The H.264 picture-order reader (option bit 1 clear) or the HEVC one (set)
// over arbitrary Annex B bytes, cut into access units the way the Create_MP4
// cutter cuts them (HEVC: by the boundary rule of hevc.h). Promises checked: every frame
// fed is taken exactly once, in decode order; no more frames wait than the
// reader's bound; and the presentation times handed out are the decode times
// rearranged (every decode time used once), so no two pictures collide and
// none is shown outside the stream's span.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "hevc.h"
#include "hevc_picture_order.h"
#include "picture_order.h"

namespace {

struct Unit {
    size_t nStart; // NAL header byte
    size_t nEnd;
};

std::vector<Unit> SplitUnits(const uint8_t* p, size_t n) {
    std::vector<Unit> units;
    size_t i = 0;
    auto next = [&](size_t from) {
        for (size_t k = from; k + 3 <= n; ++k)
            if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k;
        return n;
    };
    i = next(0);
    while (i < n) {
        const size_t nStart = i + 3;
        const size_t j = next(nStart);
        size_t nEnd = j;
        if (j < n && nEnd > nStart && p[nEnd - 1] == 0) --nEnd; // the zero of a 4-byte code
        if (nEnd > nStart) units.push_back(Unit{nStart, nEnd});
        i = j;
    }
    return units;
}

bool BeginsAccessUnit(unsigned nType, const uint8_t* pNal, size_t nLen) {
    if ((nType >= 6 && nType <= 9) || (nType >= 14 && nType <= 18)) return true;
    return (nType == 1 || nType == 5) && nLen > 1 && (pNal[1] & 0x80);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t nOptions = data[0];
    // Exact-size copy, so any read past a unit's bytes traps under ASan.
    std::vector<uint8_t> owned(data + 1, data + size);
    const uint8_t* p = owned.data();
    const size_t n = owned.size();

    const bool bHevc = nOptions & 2;
    static PictureOrder po; // large; one per process is enough, reset per input
    static HevcPictureOrder hpo;
    PictureOrderReset(&po);
    HevcPictureOrderReset(&hpo);
    auto takeReady = [&](int32_t* pnOffset) {
        return bHevc ? HevcPictureOrderTakeReady(&hpo, pnOffset) : PictureOrderTakeReady(&po, pnOffset);
    };

    std::vector<uint64_t> aDecode;  // decode time of each frame fed
    std::vector<uint64_t> aPresent; // presentation time of each frame taken
    uint64_t nNextDecode = 0;
    bool bOpen = false, bSlice = false;
    auto take = [&]() {
        int32_t nOffset = 0;
        while (aPresent.size() < aDecode.size() && takeReady(&nOffset)) {
            const int64_t nPresent = static_cast<int64_t>(aDecode[aPresent.size()]) + nOffset;
            FUZZ_CHECK(nPresent >= 0);
            aPresent.push_back(static_cast<uint64_t>(nPresent));
        }
        int32_t nIgnored = 0;
        if (aPresent.size() == aDecode.size()) FUZZ_CHECK(!takeReady(&nIgnored));
        FUZZ_CHECK(aDecode.size() - aPresent.size() <= kPictureOrderMaxPending);
    };
    auto end = [&]() {
        if (bHevc)
            HevcPictureOrderEndFrame(&hpo, nNextDecode);
        else
            PictureOrderEndFrame(&po, nNextDecode);
        aDecode.push_back(nNextDecode);
        // Uneven durations, as whole milliseconds of 29.97 fps give.
        nNextDecode += (nOptions & 1) ? 33 + (aDecode.size() % 3 == 0) : 40;
        bOpen = bSlice = false;
        take();
    };
    for (const Unit& u : SplitUnits(p, n)) {
        const uint8_t* pNal = p + u.nStart;
        const size_t nLen = u.nEnd - u.nStart;
        // The readers are handed their own exact-size copy of each unit.
        std::vector<uint8_t> unit(pNal, pNal + nLen);
        const uint32_t nUnit = static_cast<uint32_t>(unit.size());
        if (bHevc) {
            if (bSlice && HevcStartsAccessUnit(unit.data(), nUnit)) end();
            HevcPictureOrderAddNal(&hpo, unit.data(), nUnit);
            if (nLen >= 2 && HevcIsVcl(HevcNalType(pNal))) bSlice = true;
        } else {
            const unsigned nType = pNal[0] & 0x1Fu;
            if (bSlice && BeginsAccessUnit(nType, pNal, nLen)) end();
            PictureOrderAddNal(&po, unit.data(), nUnit);
            if (nType == 1 || nType == 5) bSlice = true;
        }
        bOpen = true;
    }
    if (bOpen) end();
    if (bHevc)
        HevcPictureOrderFlush(&hpo);
    else
        PictureOrderFlush(&po);
    take();
    FUZZ_CHECK(aPresent.size() == aDecode.size());

    std::vector<uint64_t> a = aDecode, b = aPresent;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    FUZZ_CHECK(a == b, "presentation times are not the decode times rearranged");
    return 0;
}
