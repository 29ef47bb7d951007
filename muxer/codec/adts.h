// ADTS header reader (ISO/IEC 13818-7 / 14496-3), shared by the core, the
// session layer and the tools. Allocates nothing, reads only within its input.
#pragma once

#include <cstddef>
#include <cstdint>

struct AdtsHeader {
    uint32_t nHeaderLength;   // 7 without CRC, 9 with (protection_absent 0)
    uint32_t nFrameLength;    // aac_frame_length: header included
    uint8_t nProfile;         // profile field = audio object type - 1
    uint8_t nSampleRateIndex; // sampling_frequency_index
    uint32_t nSampleRate;     // Hz; 0 for a reserved index
    uint8_t nChannelConfig;   // channel_configuration
    uint8_t bProtectionAbsent;
    uint8_t nRawDataBlocks;   // number_of_raw_data_blocks_in_frame + 1: 1024 samples each
};

inline constexpr uint32_t kAdtsSampleRates[16] = {96000, 88200, 64000, 48000, 44100, 32000,
                                                  24000, 22050, 16000, 12000, 11025, 8000,
                                                  7350,  0,     0,     0};

// Header length of an ADTS frame from its second byte: 7 when protection_absent
// (the low bit) is 1, 9 when a CRC follows.
inline uint32_t AdtsHeaderLength(uint8_t secondByte) { return (secondByte & 1u) ? 7u : 9u; }

constexpr uint32_t kAdtsMinHeaderLength = 7;

// aac_frame_length (header included) from the bytes at offsets 3, 4 and 5 of
// an ADTS header; pLength points at offset 3.
inline uint32_t AdtsFrameLength(const uint8_t* pLength) {
    return (static_cast<uint32_t>(pLength[0] & 3u) << 11) | (static_cast<uint32_t>(pLength[1]) << 3) |
           (static_cast<uint32_t>(pLength[2]) >> 5);
}

// True when the n bytes at p can be an ADTS frame of an AAC stream: the
// syncword, layer 0, and room for the whole header (9 bytes with a CRC).
inline bool IsAdtsFrame(const uint8_t* p, size_t n) {
    if (n < kAdtsMinHeaderLength || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
    return n >= AdtsHeaderLength(p[1]);
}

// True when p holds at least 7 bytes starting with the 12-bit syncword 0xFFF.
inline bool ParseAdtsHeader(const uint8_t* p, size_t n, AdtsHeader* out) {
    if (!p || !out || n < 7 || p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;
    out->bProtectionAbsent = p[1] & 1u;
    out->nHeaderLength = AdtsHeaderLength(p[1]);
    out->nProfile = static_cast<uint8_t>(p[2] >> 6);
    out->nSampleRateIndex = static_cast<uint8_t>((p[2] >> 2) & 0x0F);
    out->nSampleRate = kAdtsSampleRates[out->nSampleRateIndex];
    out->nChannelConfig = static_cast<uint8_t>(((p[2] & 1u) << 2) | (p[3] >> 6));
    out->nFrameLength = AdtsFrameLength(p + 3);
    out->nRawDataBlocks = static_cast<uint8_t>((p[6] & 3u) + 1);
    return true;
}

// Both ADTS headers (7 bytes at least) carry the same profile, sampling
// frequency index and channel configuration.
inline bool AdtsSameConfig(const uint8_t* pFirst, const uint8_t* pHeader) {
    // profile (2 bits), sampling_frequency_index (4), private bit, channel_configuration (3)
    return (pFirst[2] & 0xFDu) == (pHeader[2] & 0xFDu) && (pFirst[3] & 0xC0u) == (pHeader[3] & 0xC0u);
}
