// The box reader of the core's test fixtures: the boxes laid end to end in a
// span of bytes, and every box along a path of types. Sizes are the 32-bit
// form only (no test buffer holds a large-size box it reads).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boxtest {

inline uint64_t Be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

struct Box {
    std::string sType;
    uint32_t nOffset; // of the header, from the start of the buffer
    uint32_t nSize;   // header included
    uint32_t Body() const { return nOffset + 8; }
    uint32_t BodySize() const { return nSize - 8; }
    uint32_t End() const { return nOffset + nSize; }
};

// The boxes laid end to end in [nFrom, nTo) of buf; stops at a malformed size.
inline std::vector<Box> Children(const uint8_t* buf, uint32_t nFrom, uint32_t nTo) {
    std::vector<Box> out;
    uint32_t at = nFrom;
    while (at + 8 <= nTo) {
        const uint32_t n = static_cast<uint32_t>(Be(buf + at, 4));
        if (n < 8 || n > nTo - at) break;
        out.push_back({std::string(reinterpret_cast<const char*>(buf + at + 4), 4), at, n});
        at += n;
    }
    return out;
}

inline std::vector<std::string> Types(const std::vector<Box>& boxes) {
    std::vector<std::string> t;
    for (const Box& b : boxes) t.push_back(b.sType);
    return t;
}

// Every box along the path of types below [nFrom, nTo), in buffer order.
inline std::vector<Box> FindAll(const uint8_t* buf, uint32_t nFrom, uint32_t nTo,
                                const std::vector<std::string>& path, size_t nDepth = 0) {
    std::vector<Box> out;
    if (nDepth >= path.size()) return out;
    for (const Box& b : Children(buf, nFrom, nTo)) {
        if (b.sType != path[nDepth]) continue;
        if (nDepth + 1 == path.size()) {
            out.push_back(b);
        } else {
            const std::vector<Box> below = FindAll(buf, b.Body(), b.End(), path, nDepth + 1);
            out.insert(out.end(), below.begin(), below.end());
        }
    }
    return out;
}

inline std::vector<Box> FindAll(const std::vector<uint8_t>& file, const std::vector<std::string>& path) {
    return FindAll(file.data(), 0, static_cast<uint32_t>(file.size()), path);
}

} // namespace boxtest
