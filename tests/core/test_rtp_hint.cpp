// RTP hint samples: packet tables checked by rebuilding the RTP payloads from
// the constructors and depacketising them again as a receiver would.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core.h"
#include "hint/rtp_hint.h"
#include "moov_test_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

using moovtest::Be;

// One decoded 16-byte constructor. Type 1 fills only abImmediate; type 2 fills the fields from
// nTrackRef on. Whatever the type does not use keeps its default.
struct Constructor {
    uint8_t nType = 0;
    Bytes abImmediate;
    uint8_t nTrackRef = 0;
    uint32_t nLength = 0, nSampleNum = 0, nOffset = 0, nBytesPerBlock = 0, nSamplesPerBlock = 0;
};

// One decoded packet entry. bRtpo is kept apart from nRtpo so that a missing offset can be told
// from an offset of 0.
struct Packet {
    uint32_t nRelativeTime = 0;
    bool bRtpo = false;   // extra_flag set with an rtpo TLV
    int32_t nRtpo = 0;
    uint8_t nFirstByte = 0;
    bool bMarker = false;
    uint8_t nPt = 0;
    uint16_t nSeq = 0;
    std::vector<Constructor> astCons;
    Bytes abPayload; // rebuilt from the constructors
};

// nEntryCount is the count the sample claims, while astPackets holds what could really be read;
// the two differ if parsing stops early.
struct HintSample {
    uint32_t nEntryCount = 0;
    std::vector<Packet> astPackets;
};

// Parses a hint sample; sample constructors are resolved against the media
// sample (track ref 0) or the hint sample itself (0xFF).
HintSample Parse(const uint8_t* p, uint32_t n, const Bytes& media) {
    HintSample h;
    // ASSERT macros need a function returning void, so this parser reports with EXPECT and, where
    // a length would lead past the end, returns the packets read so far.
    EXPECT_GE(n, 4u);
    h.nEntryCount = Be(p, 2);
    EXPECT_EQ(Be(p + 2, 2), 0u);
    // Skips the 16-bit entry count and the 16 reserved bits.
    uint32_t at = 4;
    for (uint32_t i = 0; i < h.nEntryCount; ++i) {
        Packet pk;
        EXPECT_LE(at + 12, n);
        if (at + 12 > n) return h;
        pk.nRelativeTime = Be(p + at, 4);
        pk.nFirstByte = p[at + 4];
        // The marker shares its byte with the payload type: 0xE0 is marker set and type 96, 0x60
        // the same type without marker.
        pk.bMarker = p[at + 5] & 0x80;
        pk.nPt = p[at + 5] & 0x7F;
        pk.nSeq = static_cast<uint16_t>(Be(p + at + 6, 2));
        EXPECT_EQ(p[at + 8], 0);
        const uint8_t nFlags = p[at + 9];
        // Bit 2 is the extra_flag; no other flag may be set.
        EXPECT_EQ(nFlags & ~4, 0);
        const uint32_t nCons = Be(p + at + 10, 2);
        at += 12;
        if (nFlags & 4) {
            // Extra information: its length (itself included), then TLV boxes.
            EXPECT_LE(at + 4, n);
            if (at + 4 > n) return h;
            // The length counts its own four bytes, so 4 is the smallest valid value and means no
            // boxes.
            const uint32_t nExtra = Be(p + at, 4);
            EXPECT_GE(nExtra, 4u);
            EXPECT_LE(at + nExtra, n);
            if (nExtra < 4 || at + nExtra > n) return h;
            // Walks the boxes while a full 8-byte header still fits. With nExtra = 16 there is one
            // 12-byte box: t moves from at + 4 to at + 16, where the loop ends.
            for (uint32_t t = at + 4; t + 8 <= at + nExtra;) {
                const uint32_t nBox = Be(p + t, 4);
                EXPECT_GE(nBox, 8u);
                // A box size below 8 could keep t from moving on, so the walk has to stop here.
                if (nBox < 8) return h;
                if (std::memcmp(p + t + 4, "rtpo", 4) == 0 && nBox == 12) {
                    pk.bRtpo = true;
                    // The offset is signed: 0xFFFFF1F0 reads as -3600.
                    pk.nRtpo = static_cast<int32_t>(Be(p + t + 8, 4));
                }
                t += nBox;
            }
            // Moves on by the declared length, not by the boxes walked, so the constructors are
            // found even behind boxes of another type.
            at += nExtra;
        }
        for (uint32_t c = 0; c < nCons; ++c) {
            EXPECT_LE(at + 16, n);
            if (at + 16 > n) return h;
            Constructor k;
            k.nType = p[at];
            if (k.nType == 1) {
                k.abImmediate.assign(p + at + 2, p + at + 2 + p[at + 1]);
                // An immediate constructor has 14 bytes for data; those behind the stated count
                // must be zero. The check keeps uncleared output bytes from going unnoticed.
                for (int z = 2 + p[at + 1]; z < 16; ++z) EXPECT_EQ(p[at + z], 0);
                pk.abPayload.insert(pk.abPayload.end(), k.abImmediate.begin(), k.abImmediate.end());
            } else {
                // Any type other than 1 is reported unless it is 2, and is then decoded as a
                // sample constructor all the same.
                EXPECT_EQ(k.nType, 2);
                k.nTrackRef = p[at + 1];
                k.nLength = Be(p + at + 2, 2);
                k.nSampleNum = Be(p + at + 4, 4);
                k.nOffset = Be(p + at + 8, 4);
                k.nBytesPerBlock = Be(p + at + 12, 2);
                k.nSamplesPerBlock = Be(p + at + 14, 2);
                const uint8_t* src = k.nTrackRef == 0xFF ? p : media.data();
                // The limit goes with the source chosen above: the length of the hint sample for
                // reference 0xFF, otherwise that of the media sample.
                const uint32_t srcLen = k.nTrackRef == 0xFF ? n : static_cast<uint32_t>(media.size());
                EXPECT_LE(k.nOffset + k.nLength, srcLen);
                // A reference outside its source has already been reported; leaving it out keeps
                // the copy within bounds.
                if (k.nOffset + k.nLength <= srcLen)
                    pk.abPayload.insert(pk.abPayload.end(), src + k.nOffset, src + k.nOffset + k.nLength);
            }
            pk.astCons.push_back(k);
            at += 16;
        }
        h.astPackets.push_back(pk);
    }
    return h;
}

// A hint stream and its media stream, built by hand.
struct Fixture {
    // Holds the media sample and, directly behind it, the hint sample, just as both lie in a real
    // output area.
    alignas(8) uint8_t aOut[1 << 16] = {};
    BufCtx stCtx{};
    VideoParams stVideo{30000, 320, 240, 128000, 128000, 24, 1};
    AudioParams stAudio{128000, 128000, 44100, 16};
    CodecConfig stCodec{};
    StreamParams stParams{};
    StreamRecord stMedia{}, stHint{};
    HintInfo stInfo{};
    HintStats stStats{};
    Mp4vConfig stMp4v{};
    Bytes abConfig;
    Bytes abLastMedia;
    // The media sample's record, as Orvex_Write appends it before hinting.
    SampleRecord stMediaRecord{};
    // Set by a test before Hint(), which copies it into the media record.
    int32_t nOffsetMs = 0;

    // Builds the chain the generator follows: stHint to stInfo, from there to stMedia and its
    // stParams. These pointers lead to the object's own members, so a Fixture must not be copied.
    explicit Fixture(int32_t nCodec, uint8_t nPt = 96) {
        stParams.nCodec = nCodec;
        // Codecs 6 to 9 are the audio ones; the kind decides which parameter record pKindParams
        // points to.
        stParams.nKind = (nCodec >= 6 && nCodec <= 9) ? 1 : 0;
        stParams.pKindParams = stParams.nKind ? static_cast<void*>(&stAudio) : static_cast<void*>(&stVideo);
        stCodec.nProfile = 1;
        stCodec.nChannels = 2;
        stParams.pCodecConfig = &stCodec;
        stParams.bHint = 1;
        stMedia.nStreamId = 1;
        stMedia.pParams = &stParams;
        stHint.nStreamId = 2;
        stHint.pHintInfo = &stInfo;
        stInfo.pMediaStream = &stMedia;
        stInfo.pStats = &stStats;
        stInfo.nPayloadType = nPt;
        abConfig = {0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01, 0xB5, 0x09, 0x00, 0x00, 0x01, 0x20, 0xAA, 0xBB};
        // The length is stored in 8 bits, so abConfig has to stay below 256 bytes.
        stMp4v.nLength = static_cast<uint8_t>(abConfig.size());
        // Points into the vector, which therefore must not be resized after construction.
        stMp4v.pData = abConfig.data();
        stMedia.pMp4vConfig = &stMp4v;
        stCtx.stOut = Cursor{aOut, sizeof(aOut), 0, MUX_ERR_OUTBUF};
    }

    // Places the media sample at the start of an output area of nRoom bytes
    // and hints it.
    uint32_t Hint(const Bytes& media, uint32_t nRoom = sizeof(aOut)) {
        // Fills the area with 0xEE, so that a test can see whether bytes beyond the allowed room
        // were touched.
        std::memset(aOut, 0xEE, sizeof(aOut));
        std::memcpy(aOut, media.data(), media.size());
        abLastMedia = media;
        stMediaRecord.nSize = static_cast<uint32_t>(media.size());
        stMediaRecord.nCompositionOffsetMs = nOffsetMs;
        stMedia.pFirstSample = stMedia.pLastSample = &stMediaRecord;
        // The media sample is already recorded when its hint sample is made, so the media count
        // runs one ahead of the hint count. The generator uses the record's offset only in that
        // state.
        stMedia.nSampleCount = stInfo.nHintSampleNum + 1;
        // The cursor starts behind the media sample, while its limit nRoom covers both samples.
        stCtx.stOut = Cursor{aOut, nRoom, static_cast<uint32_t>(media.size()), MUX_ERR_OUTBUF};
        // Cleared for every sample, so that Last() can compare it with the bytes this call
        // appended.
        stInfo.nHintSampleSize = 0;
        // The last two arguments are the media sample's size and its start in the output area,
        // which is 0 here.
        return PacketizeSample(&stHint, &stCtx, static_cast<uint32_t>(media.size()), 0);
    }

    // Everything the cursor moved beyond the media sample; 0 if a refused call left it where it
    // was.
    uint32_t HintBytes() const { return stCtx.stOut.nPos - static_cast<uint32_t>(abLastMedia.size()); }

    // Meant for use after a successful Hint(). It also checks that the size recorded in stInfo
    // matches the bytes really written.
    HintSample Last() {
        EXPECT_EQ(stInfo.nHintSampleSize, HintBytes());
        return Parse(aOut + abLastMedia.size(), HintBytes(), abLastMedia);
    }
};

// n includes the header byte. The body depends on position and header, so lost, repeated or
// swapped pieces show up: Nal(0x65, 3) is 65 6C 73 in hex. With n = 0 the unit is empty.
Bytes Nal(uint8_t header, uint32_t n) {
    Bytes b(n);
    if (n) b[0] = header;
    for (uint32_t i = 1; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + header);
    return b;
}

// Puts the size in front of each unit as four bytes, high byte first: a unit of 10 bytes gets 00
// 00 00 0A.
Bytes LengthPrefixed(const std::vector<Bytes>& nals) {
    Bytes s;
    for (const Bytes& n : nals) {
        const uint32_t d = static_cast<uint32_t>(n.size());
        s.insert(s.end(), {static_cast<uint8_t>(d >> 24), static_cast<uint8_t>(d >> 16), static_cast<uint8_t>(d >> 8),
                           static_cast<uint8_t>(d)});
        s.insert(s.end(), n.begin(), n.end());
    }
    return s;
}

// RFC 6184 receiver: NAL units from single NAL, STAP-A and FU-A payloads;
// records a protocol error instead of guessing.
std::vector<Bytes> Depacketize(const HintSample& h, std::string* pError) {
    std::vector<Bytes> out;
    // Collects one fragmented unit across packets; bInFu tells whether a start has been seen
    // without its end.
    Bytes fu;
    bool bInFu = false;
    for (const Packet& pk : h.astPackets) {
        const Bytes& p = pk.abPayload;
        if (p.empty()) {
            *pError = "empty payload";
            return out;
        }
        // Only the part taken from the unit is limited to 1460. A STAP-A adds three bytes in
        // front, so 1463 is the largest payload expected here. A later error replaces an earlier
        // one, and an untouched string means none.
        if (p.size() > 1460 + 3) *pError = "payload too large";
        const uint8_t type = p[0] & 0x1F;
        if (type == 24) {
            // Behind the one-byte STAP-A header follow pairs of a 16-bit size and a unit of that
            // size.
            size_t at = 1;
            while (at + 2 <= p.size()) {
                const size_t d = p[at] << 8 | p[at + 1];
                at += 2;
                if (at + d > p.size() || d == 0) {
                    *pError = "bad STAP-A size";
                    return out;
                }
                out.emplace_back(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + d));
                at += d;
            }
            // A single byte left over cannot hold another size, so the payload must end exactly
            // behind the last unit.
            if (at != p.size()) *pError = "STAP-A trailing bytes";
        } else if (type == 28) {
            if (p.size() < 3) *pError = "empty FU-A fragment";
            const bool s = p[1] & 0x80, e = p[1] & 0x40;
            // A unit that fits in one packet must not be sent as a fragment, so start and end
            // never meet in one FU header.
            if (s && e) *pError = "FU-A with start and end bit";
            if (s) {
                if (bInFu) *pError = "FU-A start inside a fragmented unit";
                // The NAL header itself is not sent in fragments. F and NRI come from the
                // indicator and the type from the FU header: 0xFC and 0x85 give 0xE0 | 0x05 =
                // 0xE5.
                fu.assign(1, static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F)));
                bInFu = true;
            } else if (!bInFu) {
                *pError = "FU-A continuation without start";
            }
            // Skips the indicator and the FU header.
            fu.insert(fu.end(), p.begin() + 2, p.end());
            if (e) {
                out.push_back(fu);
                bInFu = false;
            }
        } else {
            out.push_back(p);
        }
    }
    // A sample must carry the end of every unit it starts, as fragments do not run on into the
    // next hint sample.
    if (bInFu) *pError = "unterminated FU-A";
    return out;
}

// RFC 7798 receiver (no DONL): NAL units from single NAL unit, aggregation
// and fragmentation unit payloads; records a protocol error instead of guessing.
std::vector<Bytes> DepacketizeHevc(const HintSample& h, std::string* pError) {
    std::vector<Bytes> out;
    Bytes fu;
    bool bInFu = false;
    for (const Packet& pk : h.astPackets) {
        const Bytes& p = pk.abPayload;
        if (p.size() < 2) {
            *pError = "payload shorter than a NAL header";
            return out;
        }
        // No allowance here, unlike the H.264 receiver above: aggregation and fragmentation
        // headers count within the 1460 bytes.
        if (p.size() > 1460) *pError = "payload too large";
        // The type sits in the middle six bits of the first byte, between the F bit and the top
        // bit of the layer id.
        const uint8_t type = (p[0] >> 1) & 0x3F;
        if (type == 48) {
            // Starts behind the two-byte payload header; n counts the units, because an
            // aggregation packet needs at least two.
            size_t at = 2, n = 0;
            while (at + 2 <= p.size()) {
                const size_t d = p[at] << 8 | p[at + 1];
                at += 2;
                // A unit of fewer than two bytes would lack its own NAL header.
                if (at + d > p.size() || d < 2) {
                    *pError = "bad aggregation unit size";
                    return out;
                }
                out.emplace_back(p.begin() + static_cast<long>(at), p.begin() + static_cast<long>(at + d));
                at += d;
                ++n;
            }
            if (at != p.size()) *pError = "aggregation packet trailing bytes";
            if (n < 2) *pError = "aggregation packet with one unit";
        } else if (type == 49) {
            // Two header bytes, the FU header and at least one byte of the unit.
            if (p.size() < 4) {
                *pError = "empty fragment";
                return out;
            }
            const bool s = p[2] & 0x80, e = p[2] & 0x40;
            if (s && e) *pError = "FU with start and end bit";
            if (s) {
                if (bInFu) *pError = "FU start inside a fragmented unit";
                // Rebuilds the two-byte NAL header: F and the high layer bit are kept and the type
                // comes from the FU header. 0x62 with FU header 0x95 gives type 21, so the first
                // byte becomes 0x2A. The second byte is carried over unchanged.
                fu = {static_cast<uint8_t>((p[0] & 0x81) | ((p[2] & 0x3F) << 1)), p[1]};
                bInFu = true;
            } else if (!bInFu) {
                *pError = "FU continuation without start";
            }
            // Skips the payload header and the FU header, three bytes in all.
            fu.insert(fu.end(), p.begin() + 3, p.end());
            if (e) {
                out.push_back(fu);
                bInFu = false;
            }
        } else {
            out.push_back(p);
        }
    }
    if (bInFu) *pError = "unterminated FU";
    return out;
}

// Two-byte HEVC NAL headers of the given type, layer 0, TemporalId tid.
Bytes HevcNal(uint8_t nType, uint32_t n, uint8_t nTid = 0) {
    // n must be at least 2, since the two header bytes are written without a check. The body keeps
    // the pattern of Nal().
    Bytes b = Nal(0, n);
    b[0] = static_cast<uint8_t>(nType << 1);
    // The header holds TemporalId plus one, so a TemporalId of 0 is written as 1.
    b[1] = static_cast<uint8_t>(nTid + 1);
    return b;
}

TEST(RtpHintHevc, PacketisationByNalSize) {
    struct Case {
        const char* szName;
        std::vector<uint32_t> anNalSizes;
        std::vector<char> acKinds; // 'S' single, 'A' aggregation, 'F' fragment, per packet
    };
    // A fragment spends 3 bytes on headers, which leaves 1457, and the unit's own 2-byte header is
    // not sent: 2916 = 2 + 2 * 1457 fits in two packets. An aggregation packet costs 2 bytes plus
    // 2 per unit: 2 + 2 * (2 + 727) = 1460 fits exactly, while units of 728 make 1462.
    const std::vector<Case> cases = {
        {"one unit of 1460 is a single NAL unit packet", {1460}, {'S'}},
        {"one unit of 1461 is fragmented into two", {1461}, {'F', 'F'}},
        {"fragments carry at most 1457 payload bytes", {2916}, {'F', 'F'}},
        {"one more byte needs three", {2917}, {'F', 'F', 'F'}},
        {"small units share an aggregation packet", {3, 12, 300}, {'A'}},
        {"an aggregation packet stays within 1460 bytes", {700, 700, 700}, {'A', 'S'}},
        {"two of 727 fill one exactly", {727, 727}, {'A'}},
        {"two of 728 do not", {728, 728}, {'S', 'S'}},
        {"small, large, small", {9, 4000, 2}, {'S', 'F', 'F', 'F', 'S'}},
        {"large unit between two pairs", {9, 20, 4000, 30, 40}, {'A', 'F', 'F', 'F', 'A'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        Fixture f(ORVEX_CODEC_HEVC);
        std::vector<Bytes> nals;
        // None of these types is 48 or 49, so the type in a payload tells a single unit from the
        // two packet forms.
        const uint8_t types[] = {35, 39, 1, 0, 40};
        for (size_t i = 0; i < c.anNalSizes.size(); ++i) nals.push_back(HevcNal(types[i % 5], c.anNalSizes[i]));
        ASSERT_EQ(f.Hint(LengthPrefixed(nals)), static_cast<uint32_t>(MUX_OK));
        const HintSample h = f.Last();
        ASSERT_EQ(h.astPackets.size(), c.acKinds.size());
        EXPECT_EQ(h.nEntryCount, c.acKinds.size());
        for (size_t i = 0; i < h.astPackets.size(); ++i) {
            const Packet& pk = h.astPackets[i];
            SCOPED_TRACE(i);
            const uint8_t type = (pk.abPayload[0] >> 1) & 0x3F;
            EXPECT_EQ(type == 48 ? 'A' : type == 49 ? 'F' : 'S', c.acKinds[i]);
            // Only the last packet of the sample has the marker.
            EXPECT_EQ(pk.bMarker, i + 1 == h.astPackets.size());
            EXPECT_EQ(pk.nSeq, i + 1);
            EXPECT_LE(pk.abPayload.size(), kRtpMaxPayload);
        }
        std::string error;
        // The classification above checks only the shape of the packets; this shows that the units
        // come back byte for byte and in order.
        EXPECT_EQ(DepacketizeHevc(h, &error), nals);
        EXPECT_EQ(error, "");
        EXPECT_EQ(f.stStats.anCounter[kStatPackets], h.astPackets.size());
    }
}

// The aggregation header takes the lowest TemporalId and the F bit of its
// units; a fragmentation unit's header keeps the unit's layer and TemporalId.
TEST(RtpHintHevc, PayloadHeaders) {
    Fixture f(ORVEX_CODEC_HEVC);
    // The units differ in TemporalId, 2 and 1, and the F bit is set only on the second. The shared
    // header has to combine both, not copy the first unit's.
    Bytes a = HevcNal(1, 10, 2), b = HevcNal(0, 10, 1), big = HevcNal(21, 2000, 0);
    b[0] |= 0x80;
    ASSERT_EQ(f.Hint(LengthPrefixed({a, b, big})), static_cast<uint32_t>(MUX_OK));
    const HintSample h = f.Last();
    ASSERT_EQ(h.astPackets.size(), 3u);
    // The first immediate holds the payload header and the first unit's size: F with type 48 is
    // 0xE0, TemporalId 1 is written as 2, and 0x000A is 10 bytes.
    EXPECT_EQ(h.astPackets[0].astCons[0].abImmediate, (Bytes{0x80 | (48 << 1), 0x02, 0x00, 0x0A})); // TemporalId 1
    // The FU header carries the start bit and the real type 21; the packet after it has the end
    // bit in its place.
    EXPECT_EQ(h.astPackets[1].astCons[0].abImmediate, (Bytes{49 << 1, 0x01, 0x80 | 21}));
    EXPECT_EQ(h.astPackets[2].astCons[0].abImmediate, (Bytes{49 << 1, 0x01, 0x40 | 21}));
    // Two units of 10 bytes with their 4-byte lengths make 28; the third length ends at 32 and the
    // NAL header at 34.
    EXPECT_EQ(h.astPackets[1].astCons[1].nOffset, 4u + 10 + 4 + 10 + 4 + 2); // behind the NAL header
}

TEST(RtpHintHevc, BrokenLengthChains) {
    {
        SCOPED_TRACE("a length running past the end ends the sample");
        Fixture f(ORVEX_CODEC_HEVC);
        Bytes s = LengthPrefixed({HevcNal(1, 100), HevcNal(1, 50)});
        // Changes the low byte of the second length from 50 to 200, which is more than the sample
        // still holds.
        s[4 + 100 + 3] = 200;
        ASSERT_EQ(f.Hint(s), static_cast<uint32_t>(MUX_OK));
        const HintSample h = f.Last();
        ASSERT_EQ(h.astPackets.size(), 1u);
        // The one remaining packet is marked as the last. The H.264 path behaves differently in
        // this situation: its test expects no marker.
        EXPECT_TRUE(h.astPackets[0].bMarker);
    }
    {
        SCOPED_TRACE("a unit without its two-byte header is refused");
        Fixture f(ORVEX_CODEC_HEVC);
        // One byte is a valid length in the chain but no HEVC unit, and it fails the whole sample
        // even though the first unit is sound.
        EXPECT_EQ(f.Hint(LengthPrefixed({HevcNal(1, 100), Bytes{0x02}})), static_cast<uint32_t>(MUX_FAIL));
    }
}

struct AvcCase {
    const char* szName;
    std::vector<uint32_t> anNalSizes;
    std::vector<char> acKinds; // 'S' single, 'A' STAP-A, 'F' FU-A, per packet
};

TEST(RtpHintAvc, PacketisationByNalSize) {
    // Each fragment takes up to 1460 bytes from behind the 1-byte NAL header: 2921 = 1 + 2 * 1460
    // needs two and 2922 three. A unit of 1461 would leave just one full fragment, but start and
    // end must not share a packet, so two are expected.
    const std::vector<AvcCase> cases = {
        {"one NAL of 1460 is a single NAL unit packet", {1460}, {'S'}},
        {"one NAL of 1461 is fragmented into two", {1461}, {'F', 'F'}},
        {"payload of 2920 fills two fragments", {2921}, {'F', 'F'}},
        {"payload of 2921 needs three fragments", {2922}, {'F', 'F', 'F'}},
        {"one small NAL", {20}, {'S'}},
        {"several small NALs, one STAP-A each", {12, 5, 300}, {'A', 'A', 'A'}},
        {"two NALs of 1460", {1460, 1460}, {'A', 'A'}},
        {"small, large, small", {9, 4000, 1}, {'A', 'F', 'F', 'F', 'A'}},
        {"large NAL last", {6, 3000}, {'A', 'F', 'F', 'F'}},
    };
    for (const AvcCase& c : cases) {
        SCOPED_TRACE(c.szName);
        Fixture f(ORVEX_CODEC_H264_BASELINE);
        std::vector<Bytes> nals;
        // None of these headers has type 24 or 28, which the check below uses to recognise STAP-A
        // and FU-A.
        const uint8_t headers[] = {0x67, 0x68, 0x65, 0x41, 0x06};
        for (size_t i = 0; i < c.anNalSizes.size(); ++i) nals.push_back(Nal(headers[i % 5], c.anNalSizes[i]));
        ASSERT_EQ(f.Hint(LengthPrefixed(nals)), static_cast<uint32_t>(MUX_OK));
        const HintSample h = f.Last();
        ASSERT_EQ(h.astPackets.size(), c.acKinds.size());
        EXPECT_EQ(h.nEntryCount, c.acKinds.size());
        for (size_t i = 0; i < h.astPackets.size(); ++i) {
            const Packet& pk = h.astPackets[i];
            SCOPED_TRACE(i);
            const uint8_t type = pk.abPayload[0] & 0x1F;
            // A small unit goes out as a single NAL unit packet only when it is alone in the
            // sample. Next to other units it gets a STAP-A of its own, and small units are not
            // joined.
            EXPECT_EQ(type == 24 ? 'A' : type == 28 ? 'F' : 'S', c.acKinds[i]);
            EXPECT_EQ(pk.bMarker, i + 1 == h.astPackets.size()); // marker only where the sample ends
            EXPECT_EQ(pk.nFirstByte, 0);
            EXPECT_EQ(pk.nRelativeTime, 0u);
            EXPECT_EQ(pk.nSeq, i + 1); // a stream's first packet carries 1
            EXPECT_EQ(pk.nPt, 96);
            for (const Constructor& k : pk.astCons) {
                if (k.nType != 2) continue;
                EXPECT_GT(k.nLength, 0u);
                // The limit applies to the bytes taken from the media sample; the immediate bytes
                // in front come on top of it.
                EXPECT_LE(k.nLength, kRtpMaxPayload);
                EXPECT_EQ(k.nSampleNum, 1u);
                EXPECT_EQ(k.nBytesPerBlock, 1u);
                EXPECT_EQ(k.nSamplesPerBlock, 1u);
            }
            if (c.acKinds[i] == 'S') {
                ASSERT_EQ(pk.astCons.size(), 1u);
                // Points behind the 4-byte length, which is never sent.
                EXPECT_EQ(pk.astCons[0].nOffset, 4u);
            } else {
                ASSERT_EQ(pk.astCons.size(), 2u);
                EXPECT_EQ(pk.astCons[0].nType, 1);
                // A STAP-A needs its header byte and a 16-bit size, an FU-A its indicator and FU
                // header.
                EXPECT_EQ(pk.astCons[0].abImmediate.size(), c.acKinds[i] == 'A' ? 3u : 2u);
            }
        }
        std::string error;
        EXPECT_EQ(Depacketize(h, &error), nals);
        EXPECT_EQ(error, "");
        EXPECT_EQ(f.stStats.anCounter[kStatPackets], h.astPackets.size());
    }
}

TEST(RtpHintAvc, HeaderBytesOfStapAndFu) {
    Fixture f(ORVEX_CODEC_H264_MAIN);
    // NRI 3 and F bit 1 on a coded slice: STAP-A clears F, FU indicator keeps it.
    ASSERT_EQ(f.Hint(LengthPrefixed({Nal(0xE5, 2000), Nal(0xC1, 10)})), static_cast<uint32_t>(MUX_OK));
    const HintSample h = f.Last();
    ASSERT_EQ(h.astPackets.size(), 3u);
    // 0xE5 is F, NRI 3 and type 5. The indicator keeps the upper three bits and takes type 28,
    // which gives 0xFC; the FU header is the start bit plus 5, and 0x45 in the next packet is the
    // end bit plus 5.
    EXPECT_EQ(h.astPackets[0].astCons[0].abImmediate, (Bytes{0xFC, 0x85}));
    EXPECT_EQ(h.astPackets[1].astCons[0].abImmediate, (Bytes{0xFC, 0x45}));
    EXPECT_EQ(h.astPackets[0].astCons[1].nOffset, 5u); // right behind the NAL header byte
    // For 0xC1 the F bit is dropped and NRI 2 kept: 0x40 | 24 = 0x58, followed by the size 10.
    EXPECT_EQ(h.astPackets[2].astCons[0].abImmediate, (Bytes{0x58, 0x00, 0x0A}));
    // Behind the first length and unit and the second length: 4 + 2000 + 4 = 2008.
    EXPECT_EQ(h.astPackets[2].astCons[1].nOffset, 4u + 2000 + 4);
}

TEST(RtpHintAvc, BrokenLengthChains) {
    {
        SCOPED_TRACE("first length runs past the end: no packets");
        Fixture f(ORVEX_CODEC_H264_BASELINE);
        Bytes s = LengthPrefixed({Nal(0x65, 100)});
        // The unit has 100 bytes but now claims 200.
        s[3] = 200;
        ASSERT_EQ(f.Hint(s), static_cast<uint32_t>(MUX_OK));
        // An empty hint sample is still written: the entry count 0 and the reserved bytes. It uses
        // up no sequence number.
        EXPECT_EQ(f.HintBytes(), 4u);
        EXPECT_EQ(f.Last().nEntryCount, 0u);
        EXPECT_EQ(f.stInfo.nSeqNum, 0u);
    }
    {
        SCOPED_TRACE("a later unit runs past the end: the rest is not sent, no marker");
        Fixture f(ORVEX_CODEC_H264_BASELINE);
        Bytes s = LengthPrefixed({Nal(0x67, 10), Nal(0x65, 100)});
        // The second length starts at 4 + 10 = 14. Setting its third byte turns 100 into 256 + 100
        // = 356, more than the sample holds.
        s[14 + 2] = 1;
        ASSERT_EQ(f.Hint(s), static_cast<uint32_t>(MUX_OK));
        const HintSample h = f.Last();
        ASSERT_EQ(h.astPackets.size(), 1u);
        EXPECT_FALSE(h.astPackets[0].bMarker);
    }
    {
        SCOPED_TRACE("a length that wraps the running offset");
        Fixture f(ORVEX_CODEC_H264_BASELINE);
        Bytes s = LengthPrefixed({Nal(0x67, 10), Nal(0x65, 100)});
        // Adding a length of 0xFFFFFFFF to a 32-bit offset would wrap to a smaller position and
        // look valid. This length fails the call and does not just cut the sample short.
        s[14] = s[15] = s[16] = s[17] = 0xFF;
        EXPECT_EQ(f.Hint(s), static_cast<uint32_t>(MUX_FAIL));
    }
    {
        SCOPED_TRACE("a sample shorter than a length prefix");
        Fixture f(ORVEX_CODEC_H264_BASELINE);
        ASSERT_EQ(f.Hint({0, 0, 1}), static_cast<uint32_t>(MUX_OK));
        EXPECT_EQ(f.Last().nEntryCount, 0u);
    }
}

// The first hint sample of an MPEG-4 Visual stream opens with a packet carrying the decoder
// configuration. Its bytes are stored in the hint sample behind the packet table, and its
// constructor refers back to that sample.
TEST(RtpHintMp4v, FirstSampleCarriesTheConfiguration) {
    Fixture f(ORVEX_CODEC_MP4V);
    const Bytes frame = Nal(0xB6, 3000);
    ASSERT_EQ(f.Hint(frame), static_cast<uint32_t>(MUX_OK));
    HintSample h = f.Last();
    // 3000 bytes are cut into 1460, 1460 and 80.
    ASSERT_EQ(h.nEntryCount, 4u); // configuration plus three pieces
    ASSERT_EQ(h.astPackets.size(), 4u);
    const Constructor& cfg = h.astPackets[0].astCons[0];
    EXPECT_EQ(cfg.nTrackRef, 0xFF);
    // Every packet here takes 12 bytes plus one 16-byte constructor, so four of them and the
    // 4-byte sample header put the configuration at 116.
    EXPECT_EQ(cfg.nOffset, 28u * 4 + 4);
    EXPECT_EQ(cfg.nSampleNum, 1u);
    EXPECT_EQ(h.astPackets[0].abPayload, f.abConfig);
    // The configuration bytes are part of the hint sample's size, behind the four 28-byte packets.
    EXPECT_EQ(f.HintBytes(), 4 + 28u * 4 + f.abConfig.size());
    Bytes joined;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(h.astPackets[i].nSeq, i); // the configuration packet carries 0
        EXPECT_EQ(h.astPackets[i].bMarker, i == 3);
        // Leaves out packet 0, so that joined holds only the pieces of the frame.
        if (i) joined.insert(joined.end(), h.astPackets[i].abPayload.begin(), h.astPackets[i].abPayload.end());
    }
    EXPECT_EQ(joined, frame);
    EXPECT_EQ(h.astPackets[3].abPayload.size(), 3000u - 2 * 1460);

    // The second sample has no configuration packet, and its sequence number goes on from 3. A
    // frame of exactly 1460 bytes stays in one piece.
    ASSERT_EQ(f.Hint(Nal(0xB6, 1460)), static_cast<uint32_t>(MUX_OK));
    h = f.Last();
    ASSERT_EQ(h.astPackets.size(), 1u);
    EXPECT_EQ(h.astPackets[0].nSeq, 4u);
    EXPECT_TRUE(h.astPackets[0].bMarker);
    // The constructor names the media sample being hinted, so the number moves on with every
    // sample.
    EXPECT_EQ(h.astPackets[0].astCons[0].nSampleNum, 2u);
    EXPECT_EQ(f.stStats.anCounter[kStatPackets], 5u);
}

TEST(RtpHintMp4v, SinglePieceFirstSampleMarksBothPackets) {
    Fixture f(ORVEX_CODEC_MP4V);
    ASSERT_EQ(f.Hint(Nal(0xB6, 100)), static_cast<uint32_t>(MUX_OK));
    const HintSample h = f.Last();
    ASSERT_EQ(h.astPackets.size(), 2u);
    EXPECT_TRUE(h.astPackets[0].bMarker);
    // With a single piece the configuration packet has the marker too, unlike in a first sample of
    // several pieces, where only the last packet is marked.
    EXPECT_TRUE(h.astPackets[1].bMarker);
    EXPECT_EQ(h.astPackets[0].astCons[0].nOffset, 28u * 2 + 4);
}

TEST(RtpHintAac, ThreeHundredByteFrameGivesTheDocumentedHintSample) {
    Fixture f(ORVEX_CODEC_AAC);
    ASSERT_EQ(f.Hint(Bytes(300, 0x21)), static_cast<uint32_t>(MUX_OK));
    // The size adds up to 4 + 12 + 3 * 16 = 64. 0xE0 is the marker with type 96. The
    // AU-headers-length is 16 bits, and the AU-header holds the size shifted left by three: 300 *
    // 8 = 2400 = 0x0960. The last constructor takes 0x012C = 300 bytes from sample 1.
    const uint8_t expected[64] = {
        0x00, 0x01, 0x00, 0x00,                                                             //
        0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03,             // packet
        0x01, 0x02, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                         // AU-headers-length
        0x01, 0x02, 0x09, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                         // AU-header
        0x02, 0x00, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x01}; // sample
    ASSERT_EQ(f.HintBytes(), 64u);
    // The hint sample lies directly behind the 300 media bytes.
    EXPECT_EQ(Bytes(f.aOut + 300, f.aOut + 364), Bytes(expected, expected + 64));
    EXPECT_EQ(f.stInfo.nHintSampleSize, 64u);
}

TEST(RtpHintAac, FragmentsCarryTheWholeFrameSize) {
    struct Case {
        uint32_t nFrame;
        std::vector<uint32_t> anPieces;
    };
    // The 4 header bytes do not count towards the 1460, so a frame of 1460 still fits in one
    // packet and 2921 leaves a last piece of one byte.
    for (const Case& c : {Case{1460, {1460}}, Case{2920, {1460, 1460}}, Case{2921, {1460, 1460, 1}}}) {
        SCOPED_TRACE(c.nFrame);
        Fixture f(ORVEX_CODEC_AAC_SBR, 97);
        Bytes frame(c.nFrame);
        for (uint32_t i = 0; i < c.nFrame; ++i) frame[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(f.Hint(frame), static_cast<uint32_t>(MUX_OK));
        const HintSample h = f.Last();
        ASSERT_EQ(h.astPackets.size(), c.anPieces.size());
        Bytes joined;
        for (size_t i = 0; i < h.astPackets.size(); ++i) {
            const Packet& pk = h.astPackets[i];
            EXPECT_EQ(pk.nPt, 97);
            EXPECT_EQ(pk.nSeq, i + 1);
            EXPECT_EQ(pk.bMarker, i + 1 == h.astPackets.size());
            // Each fragment repeats the 4 bytes of AU headers in front of its piece.
            ASSERT_EQ(pk.abPayload.size(), 4 + c.anPieces[i]);
            EXPECT_EQ(Be(pk.abPayload.data(), 2), 16u);               // AU-headers-length
            // The upper 13 of the 16 bits are the size; the 3 bits below are the index. A receiver
            // sees from the full size that the packet holds only a part.
            EXPECT_EQ(Be(pk.abPayload.data() + 2, 2) >> 3, c.nFrame); // AU-size: the whole frame
            EXPECT_EQ(pk.abPayload[3] & 7, 0);                        // AU-Index
            joined.insert(joined.end(), pk.abPayload.begin() + 4, pk.abPayload.end());
        }
        EXPECT_EQ(joined, frame);
    }
}

TEST(RtpHintAac, StatisticsOfOnePacketFrames) {
    Fixture f(ORVEX_CODEC_AAC);
    const uint32_t sizes[] = {300, 17, 1460, 800};
    uint64_t sum = 0;
    for (uint32_t s : sizes) {
        ASSERT_EQ(f.Hint(Bytes(s, 1)), static_cast<uint32_t>(MUX_OK));
        sum += s;
    }
    const uint64_t* a = f.stStats.anCounter;
    EXPECT_EQ(a[kStatPackets], 4u);
    // Two immediate constructors of two bytes each per packet.
    EXPECT_EQ(a[kStatImmediateBytes], 4u * 4);
    EXPECT_EQ(a[kStatMediaBytes], sum);
    EXPECT_EQ(a[kStatPayloadBytes], a[kStatImmediateBytes] + a[kStatMediaBytes]);
    // The total adds the 12-byte RTP header of every packet. Here the payload is 16 + 2577 = 2593
    // bytes, and with 4 * 12 the total is 2641.
    EXPECT_EQ(a[kStatTotalBytes], a[kStatPayloadBytes] + 12 * a[kStatPackets]);
    EXPECT_EQ(f.stInfo.nHintSampleNum, 4u);
    EXPECT_EQ(f.stInfo.nSeqNum, 4u);
}

TEST(RtpHint, SequenceNumbersWrapAt65536) {
    Fixture f(ORVEX_CODEC_AAC);
    // nSeqNum holds the last number used, so the first packet gets 0xFFFF and the next one wraps
    // to 0.
    f.stInfo.nSeqNum = 0xFFFE;
    // 2921 bytes make three packets, enough to go across the wrap and one beyond.
    ASSERT_EQ(f.Hint(Bytes(2921, 1)), static_cast<uint32_t>(MUX_OK));
    const HintSample h = f.Last();
    ASSERT_EQ(h.astPackets.size(), 3u);
    EXPECT_EQ(h.astPackets[0].nSeq, 0xFFFF);
    EXPECT_EQ(h.astPackets[1].nSeq, 0);
    EXPECT_EQ(h.astPackets[2].nSeq, 1);
}

TEST(RtpHint, RefusedCodecsAndArguments) {
    for (int32_t codec : {3, 4, 5, 8, 9, 10, 11}) {
        SCOPED_TRACE(codec);
        Fixture f(codec);
        EXPECT_EQ(f.Hint(Bytes(100, 1)), static_cast<uint32_t>(MUX_FAIL));
        // A refused codec must leave neither bytes behind the media sample nor a used sequence
        // number.
        EXPECT_EQ(f.HintBytes(), 0u);
        EXPECT_EQ(f.stInfo.nSeqNum, 0u);
    }
    Fixture f(ORVEX_CODEC_AAC);
    EXPECT_EQ(PacketizeSample(nullptr, &f.stCtx, 10, 0), static_cast<uint32_t>(MUX_ERR_PARAM));
    EXPECT_EQ(PacketizeSample(&f.stHint, nullptr, 10, 0), static_cast<uint32_t>(MUX_ERR_PARAM));
    // Puts the cursor where a 10-byte media sample would end, so that the calls below differ from
    // a valid one only in the argument under test.
    f.stCtx.stOut.nPos = 10;
    EXPECT_EQ(PacketizeSample(&f.stHint, &f.stCtx, 0, 0), static_cast<uint32_t>(MUX_ERR_PARAM));
    // The media sample must end where the hint sample begins.
    EXPECT_EQ(PacketizeSample(&f.stHint, &f.stCtx, 10, 1), static_cast<uint32_t>(MUX_ERR_PARAM));
    // A media record has no pHintInfo and so cannot be packetised as a hint stream.
    EXPECT_EQ(PacketizeSample(&f.stMedia, &f.stCtx, 10, 0), static_cast<uint32_t>(MUX_ERR_PARAM));
    // AU-size has 13 bits.
    EXPECT_EQ(f.Hint(Bytes(8192, 1)), static_cast<uint32_t>(MUX_FAIL));
    EXPECT_EQ(f.Hint(Bytes(8191, 1)), static_cast<uint32_t>(MUX_OK));
}

// Hints each sample once with ample room to learn the size, then tries every smaller room. The
// rooms run from the bare media sample to one byte short, so each write of the generator is the
// first to fail at some point.
TEST(RtpHint, OutputAreaTooSmallNeverWritesPastIt) {
    struct Case {
        int32_t nCodec;
        Bytes abSample;
    };
    // The samples cover the forms of packet table: STAP-A with FU-A, the self-referring
    // configuration, and AAC headers with fragments.
    const std::vector<Case> cases = {
        {ORVEX_CODEC_H264_BASELINE, LengthPrefixed({Nal(0x67, 10), Nal(0x68, 4), Nal(0x65, 3000)})},
        {ORVEX_CODEC_MP4V, Nal(0xB6, 1500)},
        {ORVEX_CODEC_AAC, Bytes(1500, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nCodec);
        Fixture ref(c.nCodec);
        ASSERT_EQ(ref.Hint(c.abSample), static_cast<uint32_t>(MUX_OK));
        const uint32_t nNeed = ref.stCtx.stOut.nPos;
        for (uint32_t room = static_cast<uint32_t>(c.abSample.size()); room < nNeed; ++room) {
            // A fresh fixture for each room, so that no sequence number or sample count carries
            // over from the failed attempt before.
            Fixture f(c.nCodec);
            ASSERT_EQ(f.Hint(c.abSample, room), static_cast<uint32_t>(MUX_ERR_OUTBUF)) << room;
            ASSERT_LE(f.stCtx.stOut.nPos, room);
            // The 32 bytes behind the room still hold the fill value from Hint() unless something
            // wrote past the limit.
            for (uint32_t i = room; i < room + 32; ++i) ASSERT_EQ(f.aOut[i], 0xEE) << room;
        }
        Fixture f(c.nCodec);
        // An exact fit has to succeed, so the limit counts as the first byte outside the area.
        EXPECT_EQ(f.Hint(c.abSample, nNeed), static_cast<uint32_t>(MUX_OK));
    }
}

TEST(RtpHintTime, TicksFromTheMediaTimescale) {
    struct Case {
        int32_t nOffset;
        uint32_t nScale; // media timescale
        uint32_t nClock;
        int32_t nTicks;
    };
    // The result is offset * clock / scale, rounded to the nearest tick and limited to 32 bits.
    // 23860929 * 90 = 2147483610 still fits, while one more millisecond gives 2147483700 and is
    // held at INT32_MAX.
    const Case cases[] = {
        {0, 1000, 90000, 0},
        {40, 1000, 90000, 3600},
        {-40, 1000, 90000, -3600},
        {1, 1000, 90000, 90},
        {23860929, 1000, 90000, 2147483610},  // the largest offset that fits
        {23860930, 1000, 90000, INT32_MAX},   // saturates
        {-23860930, 1000, 90000, INT32_MIN},
        {INT32_MAX, 1000, 90000, INT32_MAX},
        {INT32_MIN, 1000, 90000, INT32_MIN},
        {1, 1000, 44100, 44},                 // 44.1
        {3, 1000, 500, 2},                    // 1.5: halves away from zero
        {-3, 1000, 500, -2},
        {-1, 1000, 44100, -44},
        {1001, 30000, 90000, 3003},           // a frame at 29.97 fps in its own timescale
        {7, 0, 90000, 0},                     // no timescale: no offset
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nOffset << " in 1/" << c.nScale << " s at " << c.nClock);
        EXPECT_EQ(RtpTicksFrom(c.nOffset, c.nScale, c.nClock), c.nTicks);
    }
}

// Reordered pictures: relative_time (when to send) stays 0 and every packet of
// a video hint sample carries the media sample's composition offset on the
// 90 kHz clock in an rtpo TLV; without an offset no TLV is written. The
// payloads, sequence numbers, markers and statistics are those of the hint
// sample without an offset, and the MPEG-4 Visual configuration packet still
// finds the configuration behind the longer packet table.
TEST(RtpHintTime, CompositionOffsetTravelsInRtpo) {
    struct Case {
        const char* szName;
        int32_t nCodec;
        Bytes abSample;
        int32_t nOffsetMs;
        int32_t nRtpo; // 0: no TLV
    };
    const Bytes avc = LengthPrefixed({Nal(0x06, 9), Nal(0x65, 4000), Nal(0x01, 30)}); // STAP-A, 3 FU-A, STAP-A
    const Bytes single = LengthPrefixed({Nal(0x41, 700)});
    const Bytes mp4v = Nal(0xB6, 3000); // configuration packet and three pieces
    const Bytes aac(2921, 7);
    const std::vector<Case> cases = {
        {"H.264, no offset", ORVEX_CODEC_H264_BASELINE, avc, 0, 0},
        {"H.264, shown later", ORVEX_CODEC_H264_BASELINE, avc, 80, 7200},
        {"H.264, shown earlier", ORVEX_CODEC_H264_MAIN, avc, -40, -3600},
        {"H.264 single NAL unit packet", ORVEX_CODEC_H264_BASELINE, single, 120, 10800},
        {"MPEG-4 Visual, configuration packet too", ORVEX_CODEC_MP4V, mp4v, 33, 2970},
        {"MPEG-4 Visual, shown earlier", ORVEX_CODEC_MP4V, mp4v, -1, -90},
        {"AAC never", ORVEX_CODEC_AAC, aac, 80, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // The same sample hinted without an offset serves as the reference for everything that
        // must not change.
        Fixture ref(c.nCodec);
        ASSERT_EQ(ref.Hint(c.abSample), static_cast<uint32_t>(MUX_OK));
        const HintSample refHint = ref.Last();

        Fixture f(c.nCodec);
        f.nOffsetMs = c.nOffsetMs;
        ASSERT_EQ(f.Hint(c.abSample), static_cast<uint32_t>(MUX_OK));
        const HintSample h = f.Last();
        ASSERT_EQ(h.astPackets.size(), refHint.astPackets.size());
        ASSERT_FALSE(h.astPackets.empty());
        // Each packet grows by 16 bytes: 4 for the extra-information length and 12 for the rtpo
        // box.
        EXPECT_EQ(f.HintBytes(), ref.HintBytes() + (c.nRtpo ? 16u : 0u) * h.astPackets.size());
        for (size_t i = 0; i < h.astPackets.size(); ++i) {
            const Packet& pk = h.astPackets[i];
            const Packet& rp = refHint.astPackets[i];
            EXPECT_EQ(pk.nRelativeTime, 0u);
            EXPECT_EQ(pk.bRtpo, c.nRtpo != 0);
            EXPECT_EQ(pk.nRtpo, c.nRtpo);
            EXPECT_FALSE(rp.bRtpo);
            // For MPEG-4 Visual this also proves the configuration offset: the longer packet table
            // moves the bytes back, and a stale offset would rebuild a different payload.
            EXPECT_EQ(pk.abPayload, rp.abPayload) << i;
            EXPECT_EQ(pk.nSeq, rp.nSeq);
            EXPECT_EQ(pk.bMarker, rp.bMarker);
        }
        // The rtpo bytes are not part of the RTP payload, so the counters must not include them.
        EXPECT_EQ(std::memcmp(&f.stStats, &ref.stStats, sizeof f.stStats), 0);
    }
}

// The bytes of a packet with an offset: extra_flag, the extra-information
// length 16, and the 12-byte rtpo box with the signed offset.
TEST(RtpHintTime, RtpoPacketBytes) {
    Fixture f(ORVEX_CODEC_H264_BASELINE);
    f.nOffsetMs = -40;
    const Bytes sample = LengthPrefixed({Nal(0x41, 700)});
    ASSERT_EQ(f.Hint(sample), static_cast<uint32_t>(MUX_OK));
    const Bytes got(f.aOut + sample.size(), f.aOut + f.stCtx.stOut.nPos);
    // 48 bytes in all: 4 for the sample header, 12 for the packet, 16 of extra information and 16
    // for the constructor. On the 90 kHz clock -40 ms is -40 * 90 = -3600, or 0xFFFFF1F0, and
    // 0x02BC is 700.
    const Bytes want = {0x00, 0x01, 0x00, 0x00,                         // one packet
                        0x00, 0x00, 0x00, 0x00, 0x00, 0x80 | 96, 0x00, 0x01, // relative_time 0, M, PT, seq 1
                        0x00, 0x04, 0x00, 0x01,                         // extra_flag, one constructor
                        0x00, 0x00, 0x00, 0x10,                         // extra_information_length
                        0x00, 0x00, 0x00, 0x0C, 'r', 't', 'p', 'o',
                        0xFF, 0xFF, 0xF1, 0xF0,                         // -3600
                        0x02, 0x00, 0x02, 0xBC, 0x00, 0x00, 0x00, 0x01, // sample: 700 bytes of sample 1
                        0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(got, want);
}

TEST(RtpHintTime, OnlyTheHintedSamplesRecordCounts) {
    // A media stream whose last record is not the sample being hinted (the
    // record count does not run one ahead of the hint samples) lends no offset.
    Fixture f(ORVEX_CODEC_H264_BASELINE);
    f.nOffsetMs = 80;
    const Bytes sample = LengthPrefixed({Nal(0x65, 100)});
    // Three hint samples against three media samples: the sample being hinted would be the fourth,
    // so the last record belongs to an earlier one. Hint() always sets the count one ahead, which
    // is why its steps are repeated here by hand.
    f.stInfo.nHintSampleNum = 3;
    std::memcpy(f.aOut, sample.data(), sample.size());
    f.stMediaRecord.nCompositionOffsetMs = 80;
    f.stMedia.pFirstSample = f.stMedia.pLastSample = &f.stMediaRecord;
    f.stMedia.nSampleCount = 3;
    f.abLastMedia = sample;
    f.stCtx.stOut = Cursor{f.aOut, sizeof(f.aOut), static_cast<uint32_t>(sample.size()), MUX_ERR_OUTBUF};
    f.stInfo.nHintSampleSize = 0;
    ASSERT_EQ(PacketizeSample(&f.stHint, &f.stCtx, static_cast<uint32_t>(sample.size()), 0),
              static_cast<uint32_t>(MUX_OK));
    const HintSample h = f.Last();
    ASSERT_EQ(h.astPackets.size(), 1u);
    EXPECT_EQ(h.astPackets[0].nRelativeTime, 0u);
    // The record does hold an offset of 80, so a missing rtpo shows that the counts were compared.
    EXPECT_FALSE(h.astPackets[0].bRtpo);
}

} // namespace

namespace {

// A muxer instance with one hinted stream per entry, driven through the
// public interface.
struct Muxer {
    // Vectors of 64-bit words, so that both areas are suitably aligned. The library gets their
    // addresses, so they must not be resized once the instance is open.
    std::vector<uint64_t> aWork, aMoov;
    Instance* hMux = nullptr;
    VideoParams stVideo{25000, 320, 240, 0, 0, 0, 0};
    AudioParams stAudio{0, 0, 48000, 0};
    CodecConfig stAac{};
    HintParams stHint{};
    // The media stream ids in the order of the constructor's codecs; Write() and HintOf() take an
    // index into this list.
    std::vector<uint32_t> anIds;
    Bytes abOut = Bytes(1 << 16);

    explicit Muxer(const std::vector<int32_t>& codecs) {
        EstimateEntry e{100, 1, 0, 0};
        // All entries point to the one record e, as the streams are estimated alike.
        std::vector<const EstimateEntry*> entries(codecs.size(), &e);
        EstimateInput in{static_cast<uint16_t>(entries.size()), entries.data()};
        EstimateResult sizes{};
        EXPECT_EQ(Orvex_EstimateBuffSize(&in, &sizes), static_cast<uint32_t>(MUX_OK));
        // Dividing by 8 rounds down, so the added word makes sure the area is not smaller than the
        // size passed to the open.
        aWork.assign(sizes.nWorkAreaSize / 8 + 1, 0);
        aMoov.assign(sizes.nMoovBufferSize / 8 + 1, 0);
        OpenParams op{};
        op.pWorkAreaBuffer = aWork.data();
        op.nWorkAreaSize = sizes.nWorkAreaSize;
        op.pMoovBuffer = aMoov.data();
        op.nMoovBufferSize = sizes.nMoovBufferSize;
        const uint32_t unity[9] = ORVEX_UNITY_MATRIX;
        std::memcpy(op.anMatrix, unity, sizeof unity);
        hMux = Orvex_LibOpen(&op);
        EXPECT_NE(hMux, nullptr);
        stAac.nProfile = 1;
        stAac.nChannels = 2;
        for (int32_t codec : codecs) {
            // Only the two AAC codecs are registered as audio; a G.711 codec passed in here would
            // be registered as video.
            const bool audio = codec == ORVEX_CODEC_AAC || codec == ORVEX_CODEC_AAC_SBR;
            StreamDesc d{};
            d.nKind = audio ? ORVEX_KIND_AUDIO : ORVEX_KIND_VIDEO;
            d.pKindParams = audio ? static_cast<const void*>(&stAudio) : &stVideo;
            d.nCodec = codec;
            d.pCodecConfig = &stAac;
            d.bHint = 1;
            d.pHintParams = &stHint;
            uint32_t id = 0;
            RegisterRequest r{&id, &d};
            EXPECT_EQ(Orvex_RegisterStream(hMux, &r), static_cast<uint32_t>(MUX_OK));
            anIds.push_back(id);
        }
    }

    // Writes a frame into an output area of nRoom bytes; on success returns
    // the bytes to write.
    uint32_t Write(size_t nStream, const Bytes& frame, uint32_t nRoom, Bytes* pWritten = nullptr,
                   int32_t nOffsetMs = 0) {
        // Refilled for every write, so that the check behind the room does not see bytes of an
        // earlier frame.
        std::fill(abOut.begin(), abOut.end(), 0xEE);
        // The descriptor takes a pointer to non-const bytes, hence the cast.
        BufDesc in{const_cast<uint8_t*>(frame.data()), 0, static_cast<uint32_t>(frame.size())};
        BufDesc out{abOut.data(), 0, nRoom};
        SampleInfo info{};
        info.nSize = static_cast<uint32_t>(frame.size());
        info.nDurationMs = 20;
        info.nFrameType = 1;
        info.nCompositionOffsetMs = nOffsetMs;
        FileWriteDesc res{};
        WriteRequest w{anIds[nStream], &in, &out, &info, &res};
        const uint32_t s = Orvex_Write(hMux, &w);
        // On failure pWritten is left as it was, so a caller cannot take a partial write for a
        // result.
        if (s == MUX_OK && pWritten) pWritten->assign(abOut.begin(), abOut.begin() + res.nLength);
        // Checks up to 64 bytes behind the room. With a room of 1 << 16, the whole of abOut, there
        // is nothing behind it to check.
        for (uint32_t i = nRoom; i < nRoom + 64 && i < abOut.size(); ++i) EXPECT_EQ(abOut[i], 0xEE);
        return s;
    }

    // Finds the hint record through the media stream it refers to, not by assuming the next id.
    // Returns null if the stream has none.
    StreamRecord* HintOf(size_t nStream) {
        for (StreamRecord* s = hMux->pStreamList; s; s = s->pNext)
            if (s->pHintInfo && s->pHintInfo->pMediaStream->nStreamId == anIds[nStream]) return s;
        return nullptr;
    }
};

Bytes Adts(uint32_t nPayload) {
    Bytes f(7 + nPayload, 0x5A);
    // The 13-bit length includes the 7 header bytes and is spread over three of them. For a
    // payload of 100 it is 107: bytes 3 to 5 become 0x80, 0x0D and 0x7F. The length must stay
    // below 8192.
    const uint32_t len = 7 + nPayload;
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x4C; // LC, 48000 Hz
    f[3] = static_cast<uint8_t>(0x80 | (len >> 11));
    f[4] = static_cast<uint8_t>(len >> 3);
    f[5] = static_cast<uint8_t>((len & 7) << 5 | 0x1F);
    f[6] = 0xFC;
    return f;
}

Bytes AnnexB(const std::vector<Bytes>& nals) {
    Bytes s;
    for (const Bytes& n : nals) {
        // Every unit gets the four-byte start code. The bodies from Nal() step by 7, so two zero
        // bytes never follow each other and no start code can appear inside a unit.
        s.insert(s.end(), {0, 0, 0, 1});
        s.insert(s.end(), n.begin(), n.end());
    }
    return s;
}

TEST(RtpHintWrite, PayloadTypesFollowRegistrationOrder) {
    Muxer m({ORVEX_CODEC_H264_BASELINE, ORVEX_CODEC_AAC});
    ASSERT_NE(m.hMux, nullptr);
    ASSERT_NE(m.HintOf(0), nullptr);
    ASSERT_NE(m.HintOf(1), nullptr);
    EXPECT_EQ(m.HintOf(0)->pHintInfo->nPayloadType, 96);
    EXPECT_EQ(m.HintOf(1)->pHintInfo->nPayloadType, 97);
    Bytes written;
    const Bytes frame = Adts(100);
    ASSERT_EQ(m.Write(1, frame, 4096, &written), static_cast<uint32_t>(MUX_OK));
    // The hint sample closes the write; its one packet carries the marker and 97.
    ASSERT_GE(written.size(), 64u);
    // One AAC packet makes a hint sample of 64 bytes, found by counting back from the end of the
    // write.
    const uint8_t* hint = written.data() + written.size() - 64;
    // Byte 9 is the marker and payload type: 4 bytes of sample header and 5 into the packet entry.
    EXPECT_EQ(hint[9], 0x80 | 97);
    EXPECT_EQ(Be(hint + 10, 2), 1u);
}

// The offset given to Orvex_Write reaches every packet of that frame's hint
// sample as rtpo, and only that frame's; audio packets carry none; relative_time
// stays 0.
TEST(RtpHintWrite, CompositionOffsetsBecomeRtpo) {
    Muxer m({ORVEX_CODEC_H264_MAIN, ORVEX_CODEC_AAC});
    ASSERT_NE(m.hMux, nullptr);
    struct Step {
        size_t nStream;
        Bytes abFrame;
        int32_t nOffsetMs;
        int32_t nRtpo;
    };
    // The audio frame is given an offset too, but must not carry it. The last frame has none and
    // follows one with -40, so an offset left over from an earlier write would show.
    const std::vector<Step> steps = {
        {0, AnnexB({Nal(0x67, 12), Nal(0x68, 4), Nal(0x65, 5000)}), 80, 7200},
        {1, Adts(2921), 80, 0},
        {0, AnnexB({Nal(0x01, 3000)}), -40, -3600},
        {0, AnnexB({Nal(0x01, 200)}), 0, 0},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const Step& st = steps[i];
        Bytes written;
        ASSERT_EQ(m.Write(st.nStream, st.abFrame, 1 << 16, &written, st.nOffsetMs), static_cast<uint32_t>(MUX_OK));
        StreamRecord* pHint = m.HintOf(st.nStream);
        const uint32_t nHint = pHint->pHintInfo->nHintSampleSize;
        // Taken from the stored record and not from the frame passed in, because the media sample
        // is located in the output by the size it has there.
        const uint32_t nMedia = pHint->pHintInfo->pMediaStream->pLastSample->nSize;
        ASSERT_GE(written.size(), nHint + nMedia);
        const uint8_t* pHintBytes = written.data() + written.size() - nHint;
        // The media sample lies directly in front of the hint sample. Anything written before the
        // two is left out of the comparison.
        const Bytes media(pHintBytes - nMedia, pHintBytes);
        const HintSample h = Parse(pHintBytes, nHint, media);
        ASSERT_FALSE(h.astPackets.empty());
        for (const Packet& pk : h.astPackets) {
            EXPECT_EQ(pk.nRelativeTime, 0u);
            EXPECT_EQ(pk.bRtpo, st.nRtpo != 0);
            EXPECT_EQ(pk.nRtpo, st.nRtpo);
        }
    }
}

TEST(RtpHintWrite, FailedWriteLeavesNoTrace) {
    struct Case {
        const char* szName;
        int32_t nCodec;
        Bytes abFrame;
    };
    const std::vector<Case> cases = {
        {"AAC in three fragments", ORVEX_CODEC_AAC, Adts(2921)},
        {"H.264 with STAP-A and FU-A", ORVEX_CODEC_H264_BASELINE,
         AnnexB({Nal(0x67, 12), Nal(0x68, 4), Nal(0x65, 5000)})},
        {"MPEG-4 Visual", ORVEX_CODEC_MP4V, [] {
             // A frame with configuration at its start, padded to 3000 bytes so that its hint
             // sample holds several packets.
             Bytes f = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0xB6};
             f.resize(3000, 0x33);
             return f;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        Bytes first = c.abFrame, second = c.abFrame;
        // Drops the first ten bytes, so that the second frame begins at 00 00 01 B6 and brings no
        // configuration of its own.
        if (c.nCodec == ORVEX_CODEC_MP4V) second.erase(second.begin(), second.begin() + 10);
        // Changes one bit in the last byte, so the two frames differ and output left over from the
        // first cannot pass for the second.
        second.back() ^= 1;

        // Writes both frames without a failure; its output and counters are what every retry must
        // reproduce.
        Muxer ref({c.nCodec});
        Bytes out1, out2;
        ASSERT_EQ(ref.Write(0, first, 1 << 16, &out1), static_cast<uint32_t>(MUX_OK));
        ASSERT_EQ(ref.Write(0, second, 1 << 16, &out2), static_cast<uint32_t>(MUX_OK));
        const HintInfo refInfo = *ref.HintOf(0)->pHintInfo;
        // Copied by value, as refInfo holds only a pointer to the counters.
        const HintStats refStats = *refInfo.pStats;
        const uint32_t nHintSize = refInfo.nHintSampleSize;

        // Every output area that holds the media sample but not all of its
        // hint sample fails, and the retry writes what the reference wrote.
        const uint32_t nNeed = static_cast<uint32_t>(out2.size());
        // The first room holds everything but the hint sample. Steps of 7 share no factor with the
        // 4, 12 and 16 byte pieces of the table, so the cuts fall at changing places within them.
        for (uint32_t room = nNeed - nHintSize; room < nNeed; room += 7) {
            // Each room needs a new instance in the state after the first frame, since the retry
            // moves it on to the second.
            Muxer m({c.nCodec});
            ASSERT_EQ(m.Write(0, first, 1 << 16), static_cast<uint32_t>(MUX_OK));
            ASSERT_EQ(m.Write(0, second, room), static_cast<uint32_t>(MUX_ERR_OUTBUF)) << room;
            Bytes retry;
            ASSERT_EQ(m.Write(0, second, 1 << 16, &retry), static_cast<uint32_t>(MUX_OK));
            // Equal output means the failed attempt left no gap in sequence numbers, sample
            // numbers or offsets.
            EXPECT_EQ(retry, out2) << room;
            const HintInfo* info = m.HintOf(0)->pHintInfo;
            EXPECT_EQ(info->nSeqNum, refInfo.nSeqNum);
            EXPECT_EQ(info->nHintSampleNum, refInfo.nHintSampleNum);
            EXPECT_EQ(std::memcmp(info->pStats, &refStats, sizeof refStats), 0);
            // One record per frame: the record appended for the failed write was taken back before
            // the retry added its own.
            EXPECT_EQ(m.HintOf(0)->nSampleCount, 2u);
        }
    }
}

// Registration refuses to hint these codecs (see the registration tests); the
// generator itself still refuses a record that has one.
TEST(RtpHintWrite, UnhintableCodecIsRefusedByTheGenerator) {
    for (int32_t codec : {ORVEX_CODEC_JPEG, ORVEX_CODEC_MJPEG_A, ORVEX_CODEC_ULAW}) {
        SCOPED_TRACE(codec);
        // Fixture builds the records by hand and so gets past the registration, which would not
        // let such a stream exist.
        Fixture f(codec);
        EXPECT_EQ(f.Hint(Bytes(100, 0xFF)), static_cast<uint32_t>(MUX_FAIL));
        EXPECT_EQ(f.stInfo.nHintSampleNum, 0u);
    }
}

} // namespace
