// Timestamp lists and the track clock of per-frame times.
#include "video_timestamps.h"

namespace {

constexpr uint32_t kMaxDecimals = 6;              // nanoseconds of a millisecond
constexpr int64_t kMaxWholeMs = 9000000000000ll;  // some 285 years: 10^6 times it still fits
constexpr uint32_t kMaxTimescale = (1u << 20) - 1; // the core's bound for a track
// A frame's duration and its composition offset are 32-bit (signed) in the file.
constexpr uint64_t kMaxStep = 0x7FFFFFFF;

struct Line {
    const char* p;
    size_t n;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

Line Trim(const char* p, size_t n) {
    while (n > 0 && IsSpace(*p)) ++p, --n;
    while (n > 0 && IsSpace(p[n - 1])) --n;
    return Line{p, n};
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(Line l, const char* sz) {
    size_t i = 0;
    for (; sz[i]; ++i)
        if (i >= l.n || Lower(l.p[i]) != sz[i]) return false;
    return i == l.n;
}

// "# timestamp format v2", spaces between the words as they come.
bool IsFormatLine(Line l) {
    if (l.n == 0 || l.p[0] != '#') return false;
    Line rest = Trim(l.p + 1, l.n - 1);
    // Collapse the runs of blanks between words into one.
    char aBuf[64];
    size_t k = 0;
    for (size_t i = 0; i < rest.n; ++i) {
        const bool bBlank = rest.p[i] == ' ' || rest.p[i] == '\t';
        if (bBlank && k > 0 && aBuf[k - 1] == ' ') continue;
        if (k == sizeof aBuf) return false;
        aBuf[k++] = bBlank ? ' ' : rest.p[i];
    }
    const Line c{aBuf, k};
    return SameText(c, "timestamp format v2") || SameText(c, "timecode format v2");
}

// A time in milliseconds: [-]digits[.digits]. Its decimals go to *pnDecimals,
// its value in units of 10^-nScaleDecimals ms to *pnValue (decimals past
// that many are rounded half up).
bool ParseMs(Line l, uint32_t nScaleDecimals, int64_t* pnValue, uint32_t* pnDecimals) {
    size_t i = 0;
    const bool bNegative = l.n > 0 && l.p[0] == '-';
    if (bNegative) ++i;
    int64_t nWhole = 0;
    size_t nDigits = 0;
    for (; i < l.n && l.p[i] >= '0' && l.p[i] <= '9'; ++i, ++nDigits) {
        nWhole = nWhole * 10 + (l.p[i] - '0');
        if (nWhole > kMaxWholeMs) return false;
    }
    int64_t nFrac = 0;
    uint32_t nDecimals = 0;
    bool bRoundUp = false;
    if (i < l.n && l.p[i] == '.') {
        for (++i; i < l.n && l.p[i] >= '0' && l.p[i] <= '9'; ++i, ++nDigits) {
            if (nDecimals < nScaleDecimals)
                nFrac = nFrac * 10 + (l.p[i] - '0');
            else if (nDecimals == nScaleDecimals)
                bRoundUp = l.p[i] >= '5';
            ++nDecimals;
        }
    }
    if (i != l.n || nDigits == 0) return false;
    for (uint32_t k = nDecimals; k < nScaleDecimals; ++k) nFrac *= 10;
    int64_t nScale = 1;
    for (uint32_t k = 0; k < nScaleDecimals; ++k) nScale *= 10;
    int64_t v = nWhole * nScale + nFrac + (bRoundUp ? 1 : 0);
    *pnValue = bNegative ? -v : v;
    *pnDecimals = nDecimals;
    return true;
}

// Calls fn(line number, trimmed line) for every line; stops when fn returns false.
template <typename Fn>
void ForEachLine(const char* p, size_t n, Fn fn) {
    uint64_t nLine = 0;
    size_t at = 0;
    while (at < n) {
        size_t end = at;
        while (end < n && p[end] != '\n') ++end;
        ++nLine;
        if (!fn(nLine, Trim(p + at, end - at))) return;
        at = end + 1;
    }
}

uint64_t Gcd(uint64_t a, uint64_t b) {
    while (b) {
        const uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// round(x / d) for x >= 0, d > 0
unsigned __int128 RoundDiv(unsigned __int128 x, unsigned __int128 d) { return (x + d / 2) / d; }

// Every time, from the first on, in units of nTimescale rounded to whole
// multiples of nGrid; with bCheck, each must lie within half a given unit of
// the time it stands for. False when one does not, when two frames meet, or
// when the step from one frame to the next does not fit a sample's duration.
bool TryClock(const int64_t* a, uint64_t n, uint32_t nUnits, uint32_t nTimescale, uint32_t nGrid, bool bCheck,
              uint64_t* pnClash) {
    VideoClock c{nTimescale, nGrid, nUnits, a[0]};
    uint64_t nPrev = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t t = VideoClockTime(&c, a[i]);
        if (bCheck) {
            // |t / T - v / U| <= 1 / (2U)  <=>  2 |t U - v T| <= T
            const unsigned __int128 tu = static_cast<unsigned __int128>(t) * nUnits;
            const unsigned __int128 vt = static_cast<unsigned __int128>(static_cast<uint64_t>(a[i] - a[0])) * nTimescale;
            const unsigned __int128 d = tu > vt ? tu - vt : vt - tu;
            if (2 * d > nTimescale) return false;
        }
        if (i > 0 && t <= nPrev) {
            *pnClash = i;
            return false;
        }
        if (i > 0 && t - nPrev > kMaxStep) return false;
        nPrev = t;
    }
    return true;
}

} // namespace

void ReadTimestampsV2(const char* pText, size_t nSize, int64_t* aTimes, uint64_t nCapacity, TimestampsRead* pOut) {
    *pOut = TimestampsRead{kTimestampsOk, 0, 0, 1000};
    if (nSize >= 3 && static_cast<uint8_t>(pText[0]) == 0xEF && static_cast<uint8_t>(pText[1]) == 0xBB &&
        static_cast<uint8_t>(pText[2]) == 0xBF) {
        pText += 3; // a byte order mark some editors write
        nSize -= 3;
    }
    // First pass: the format line, the lines that are no number, the decimals.
    uint32_t nDecimals = 0;
    uint64_t nBadLine = 0;
    bool bHeader = false;
    ForEachLine(pText, nSize, [&](uint64_t nLine, Line l) {
        if (nLine == 1) {
            bHeader = IsFormatLine(l);
            return bHeader;
        }
        if (l.n == 0 || l.p[0] == '#') return true;
        int64_t v = 0;
        uint32_t d = 0;
        if (!ParseMs(l, 0, &v, &d)) {
            nBadLine = nLine;
            return false;
        }
        if (d > nDecimals) nDecimals = d;
        return true;
    });
    if (!bHeader) {
        pOut->eFault = kTimestampsNoHeader;
        pOut->nLine = 1;
        return;
    }
    if (nDecimals > kMaxDecimals) nDecimals = kMaxDecimals;
    uint32_t nUnits = 1000;
    for (uint32_t k = 0; k < nDecimals; ++k) nUnits *= 10;
    pOut->nUnitsPerSecond = nUnits;
    // Second pass: the times, which must rise, up to the first bad line.
    int64_t nPrev = 0;
    ForEachLine(pText, nSize, [&](uint64_t nLine, Line l) {
        if (nBadLine && nLine == nBadLine) {
            pOut->eFault = kTimestampsNotANumber;
            pOut->nLine = nLine;
            return false;
        }
        if (nLine == 1 || l.n == 0 || l.p[0] == '#') return true;
        int64_t v = 0;
        uint32_t d = 0;
        ParseMs(l, nDecimals, &v, &d);
        if (pOut->nCount > 0 && v <= nPrev) {
            pOut->eFault = kTimestampsNotRising;
            pOut->nLine = nLine;
            return false;
        }
        if (pOut->nCount < nCapacity && aTimes) aTimes[pOut->nCount] = v;
        ++pOut->nCount;
        nPrev = v;
        return true;
    });
}

bool ChooseVideoClock(const int64_t* a, uint64_t n, uint32_t nUnits, uint32_t nNominalTimescale,
                      uint32_t nNominalDelta, VideoClock* pOut, uint64_t* pnClash) {
    *pnClash = 0;
    if (!a || n == 0 || nUnits == 0) return false;
    struct Rate {
        uint32_t nTimescale, nDelta;
    };
    // Coarsest first among the rates of a family; the 1001 rates before the
    // whole ones, as cameras that drift are mostly of that family.
    const Rate aRates[] = {{nNominalTimescale, nNominalDelta},
                           {24000, 1001}, {24000, 1000}, {25000, 1000}, {30000, 1001}, {30000, 1000},
                           {48000, 1000}, {50000, 1000}, {60000, 1001}, {60000, 1000}};
    uint64_t nClash = 0;
    for (const Rate& r : aRates) {
        // A period no longer than the times' own unit would hold any list.
        if (r.nTimescale == 0 || r.nDelta == 0 || r.nTimescale > kMaxTimescale ||
            static_cast<uint64_t>(r.nDelta) * nUnits <= r.nTimescale)
            continue;
        if (TryClock(a, n, nUnits, r.nTimescale, r.nDelta, true, &nClash)) {
            *pOut = VideoClock{r.nTimescale, r.nDelta, nUnits, a[0]};
            return true;
        }
    }
    // The finest unit the times use, then the multiple of 1000 per second
    // that holds it.
    uint64_t g = nUnits;
    for (uint64_t i = 1; i < n && g > 1; ++i) g = Gcd(g, static_cast<uint64_t>(a[i] - a[0]));
    const uint64_t nExact = nUnits / g;
    const uint64_t nScale = nExact / Gcd(nExact, 1000) * 1000;
    if (nScale <= kMaxTimescale && TryClock(a, n, nUnits, static_cast<uint32_t>(nScale), 1, false, &nClash)) {
        *pOut = VideoClock{static_cast<uint32_t>(nScale), 1, nUnits, a[0]};
        return true;
    }
    // Rounded: microseconds, or coarser where a gap of over half an hour
    // would not fit a duration of them.
    for (uint32_t nRound = 1000000; nRound >= 1; nRound /= 10) {
        if (nRound >= nScale && nScale <= kMaxTimescale) continue; // no finer than the exact clock
        if (TryClock(a, n, nUnits, nRound, 1, false, pnClash)) {
            *pOut = VideoClock{nRound, 1, nUnits, a[0]};
            return true;
        }
        if (*pnClash) return false; // a coarser clock would not part them either
    }
    return false;
}

uint64_t VideoClockTime(const VideoClock* c, int64_t nTime) {
    const uint64_t v = static_cast<uint64_t>(nTime - c->nOrigin);
    const unsigned __int128 x = static_cast<unsigned __int128>(v) * c->nTimescale;
    const unsigned __int128 d = static_cast<unsigned __int128>(c->nUnitsPerSecond) * c->nGrid;
    return static_cast<uint64_t>(RoundDiv(x, d)) * c->nGrid;
}
