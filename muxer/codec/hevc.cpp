// H.265/HEVC parameter set and slice header readers over the bounded bit
// reader (the emulation prevention rule is the same as H.264's).
#include "hevc.h"

#include "bitreader.h"
#include "sps.h"

namespace {

using h264bits::BitReader;
using h264bits::ReadBits;
using h264bits::ReadFlag;
using h264bits::ReadSe;
using h264bits::ReadUe;

// Decodes the leading fields of H.265 parameter sets and slice headers into plain records and
// tells which units open an access unit. The record parsers check the NAL header, reset the
// output, set a bit reader behind the two header bytes and walk the syntax strictly in order,
// because a field's position is known only once everything before it has been read. Unwanted
// fields are consumed by the Skip helpers. A bad value usually ends the walk with false and a
// partly filled record. Slices need earlier sets: HevcSlicePpsId yields the id that selects them,
// then ParseHevcSliceStart uses both.
constexpr uint32_t kMaxSubLayers = 7;
// Sizes the set array in ReadSpsTail, which rejects a larger count before it reads the first set.
constexpr uint32_t kMaxShortTermRefPicSets = 64;
// Limits each list and also both together: an explicitly coded set reaches at most 16 + 16 = 32
// entries.
constexpr uint32_t kMaxDeltaPocs = 32; // 16 pictures each way in any level

// Discards nBits in pieces of at most 32, so 88 bits go as 32 + 32 + 24.
bool Skip(BitReader* br, uint32_t nBits) {
    uint32_t v;
    while (nBits > 32) {
        if (!ReadBits(br, 32, &v)) return false;
        nBits -= 32;
    }
    return ReadBits(br, nBits, &v);
}

// profile_tier_level(1, nMaxSubLayersMinus1) (7.3.3).
bool ReadProfileTierLevel(BitReader* br, uint32_t nMaxSubLayersMinus1, HevcProfileTierLevel* p) {
    uint32_t v, hi, lo;
    if (!ReadBits(br, 2, &v)) return false;
    p->nProfileSpace = static_cast<uint8_t>(v);
    if (!ReadFlag(br, &p->bTier)) return false;
    if (!ReadBits(br, 5, &v)) return false;
    p->nProfileIdc = static_cast<uint8_t>(v);
    if (!ReadBits(br, 32, &p->nCompatFlags)) return false;
    // The 48 constraint bits do not fit one 32-bit read, so they come as 16 and 32 and are joined
    // with the first bit read as bit 47.
    if (!ReadBits(br, 16, &hi) || !ReadBits(br, 32, &lo)) return false;
    p->nConstraintFlags = (uint64_t{hi} << 32) | lo;
    if (!ReadBits(br, 8, &v)) return false;
    p->nLevelIdc = static_cast<uint8_t>(v);
    // The presence flags of all sub-layers precede any sub-layer data, so they are buffered first.
    // Both callers have limited nMaxSubLayersMinus1 to 6, which keeps the index inside these
    // arrays.
    uint8_t abProfile[kMaxSubLayers] = {}, abLevel[kMaxSubLayers] = {};
    for (uint32_t i = 0; i < nMaxSubLayersMinus1; ++i)
        if (!ReadFlag(br, &abProfile[i]) || !ReadFlag(br, &abLevel[i])) return false;
    // Flag pairs and padding together fill 16 bits: two flagged sub-layers use 4 bits and 12
    // reserved bits follow. With a count of 0 the padding is absent as well.
    if (nMaxSubLayersMinus1 > 0 && !Skip(br, 2 * (8 - nMaxSubLayersMinus1))) return false; // reserved_zero_2bits
    for (uint32_t i = 0; i < nMaxSubLayersMinus1; ++i) {
        // 88 bits are the same layout as the general part without its level byte, which has its
        // own presence flag.
        if (abProfile[i] && !Skip(br, 88)) return false;
        if (abLevel[i] && !Skip(br, 8)) return false;
    }
    return true;
}

// sub_layer_hrd_parameters() (E.2.3)
bool SkipSubLayerHrd(BitReader* br, uint32_t nCpbCnt, bool bSubPic) {
    uint32_t v;
    // nCpbCnt is the real count, not the minus-one value. A wrong bSubPic would drop or add two
    // codes per entry and shift all reads behind it.
    for (uint32_t i = 0; i < nCpbCnt; ++i) {
        if (!ReadUe(br, &v) || !ReadUe(br, &v)) return false; // bit_rate_value_minus1, cpb_size_value_minus1
        if (bSubPic && (!ReadUe(br, &v) || !ReadUe(br, &v))) return false;
        if (!Skip(br, 1)) return false; // cbr_flag
    }
    return true;
}

// hrd_parameters(1, nMaxSubLayersMinus1) (E.2.2)
bool SkipHrd(BitReader* br, uint32_t nMaxSubLayersMinus1) {
    // bSubPic keeps 0 when neither the NAL nor the VCL parameters are present, since its flag is
    // then not coded.
    uint8_t bNal, bVcl, bSubPic = 0;
    if (!ReadFlag(br, &bNal) || !ReadFlag(br, &bVcl)) return false;
    if (bNal || bVcl) {
        if (!ReadFlag(br, &bSubPic)) return false;
        if (bSubPic && !Skip(br, 8 + 5 + 1 + 5)) return false;
        if (!Skip(br, 4 + 4)) return false; // bit_rate_scale, cpb_size_scale
        if (bSubPic && !Skip(br, 4)) return false;
        if (!Skip(br, 5 + 5 + 5)) return false;
    }
    for (uint32_t i = 0; i <= nMaxSubLayersMinus1; ++i) {
        // The initial values are what holds when a flag is not coded: a rate that is fixed in
        // general is also fixed within the sequence, low delay is off, and there is one CPB entry.
        uint8_t bGeneral, bWithinCvs = 1, bLowDelay = 0;
        uint32_t v, nCpbCntMinus1 = 0;
        if (!ReadFlag(br, &bGeneral)) return false;
        if (!bGeneral && !ReadFlag(br, &bWithinCvs)) return false;
        if (bWithinCvs) {
            if (!ReadUe(br, &v)) return false; // elemental_duration_in_tc_minus1
        } else if (!ReadFlag(br, &bLowDelay)) {
            return false;
        }
        // A low-delay sub-layer codes no count here and keeps the single entry. The limit of 31
        // bounds the loops in SkipSubLayerHrd to 32 rounds.
        if (!bLowDelay && (!ReadUe(br, &nCpbCntMinus1) || nCpbCntMinus1 > 31)) return false;
        if (bNal && !SkipSubLayerHrd(br, nCpbCntMinus1 + 1, bSubPic)) return false;
        if (bVcl && !SkipSubLayerHrd(br, nCpbCntMinus1 + 1, bSubPic)) return false;
    }
    return true;
}

// scaling_list_data() (7.3.4)
bool SkipScalingListData(BitReader* br) {
    // Six matrices are coded for each of the first three sizes, but only ids 0 and 3 for the
    // largest, hence the step of 3.
    for (uint32_t nSizeId = 0; nSizeId < 4; ++nSizeId)
        for (uint32_t nMatrixId = 0; nMatrixId < 6; nMatrixId += (nSizeId == 3) ? 3 : 1) {
            uint8_t bPred;
            uint32_t v;
            if (!ReadFlag(br, &bPred)) return false;
            // A clear flag means that the list is taken over from another list or the defaults, so
            // one delta follows and no coefficients.
            if (!bPred) {
                if (!ReadUe(br, &v)) return false; // scaling_list_pred_matrix_id_delta
                continue;
            }
            // The count is capped at 64: size 0 has 16 coefficients and size 1 has 64, while sizes
            // 2 and 3 would compute to 256 and 1024 but code 64 and a separate DC value.
            const uint32_t nCoefs = 1u << (4 + (nSizeId << 1)) < 64 ? 1u << (4 + (nSizeId << 1)) : 64;
            int32_t s;
            if (nSizeId > 1 && !ReadSe(br, &s)) return false; // scaling_list_dc_coef_minus8
            for (uint32_t i = 0; i < nCoefs; ++i)
                if (!ReadSe(br, &s)) return false; // scaling_list_delta_coef
        }
    return true;
}

// The delta POCs of one short-term reference picture set, as 7.4.8 derives
// them: what a later set predicted from it needs.
struct StRps {
    // Only the first nNegative entries of aS0 and the first nPositive entries of aS1 hold values;
    // the rest is uninitialised.
    uint32_t nNegative;
    uint32_t nPositive;
    // Earlier pictures as negative distances, nearest first.
    int32_t aS0[kMaxDeltaPocs];
    // Later pictures as positive distances, nearest first.
    int32_t aS1[kMaxDeltaPocs];
};

// st_ref_pic_set(nIdx) of an SPS (7.3.7, 7.4.8).
bool ReadStRps(BitReader* br, uint32_t nIdx, StRps* aSets) {
    // The set is written in place and may be predicted from the one before it, so sets must be
    // read in ascending order from 0. Set 0 has no predecessor and therefore no prediction flag.
    StRps* r = &aSets[nIdx];
    uint8_t bInter = 0;
    if (nIdx != 0 && !ReadFlag(br, &bInter)) return false;
    if (bInter) {
        const StRps& ref = aSets[nIdx - 1]; // delta_idx_minus1 is only coded in slice headers
        uint8_t bSign;
        uint32_t nAbsMinus1;
        // With the shift limited to 32768, the sums below stay far inside int32_t: 16 explicit
        // steps reach 524288 at most, and 63 chained predictions add no more than 63 * 32768.
        if (!ReadFlag(br, &bSign) || !ReadUe(br, &nAbsMinus1) || nAbsMinus1 > 0x7FFF) return false;
        // A set sign bit makes the shift negative: bSign 1 with nAbsMinus1 2 gives -3.
        const int32_t nDeltaRps = (1 - 2 * bSign) * static_cast<int32_t>(nAbsMinus1 + 1);
        const uint32_t nRefDeltas = ref.nNegative + ref.nPositive;
        uint8_t abUsed[kMaxDeltaPocs + 1], abUse[kMaxDeltaPocs + 1];
        // The flags are indexed with the reference set's negatives first, then its positives, and
        // one last entry at nRefDeltas for the picture that owned the reference set, whose delta
        // after the shift is nDeltaRps itself. An entry marked used is kept without a second flag.
        for (uint32_t j = 0; j <= nRefDeltas; ++j) {
            if (!ReadFlag(br, &abUsed[j])) return false;
            abUse[j] = 1;
            if (!abUsed[j] && !ReadFlag(br, &abUse[j])) return false;
        }
        // Collects the negative results nearest first: shifted positives from the last one back,
        // the shift itself, then shifted negatives. With aS0 {-1, -3}, aS1 {2}, shift -3 and all
        // entries kept, 2 becomes -1, the shift adds -3, and the others become -4 and -6, so the
        // new aS0 is {-1, -3, -4, -6}.
        uint32_t i = 0;
        for (int32_t j = static_cast<int32_t>(ref.nPositive) - 1; j >= 0; --j) {
            const int32_t d = ref.aS1[j] + nDeltaRps;
            // A result of exactly 0 would be the current picture and enters neither list.
            if (d < 0 && abUse[ref.nNegative + j]) {
                if (i >= kMaxDeltaPocs) return false;
                r->aS0[i++] = d;
            }
        }
        if (nDeltaRps < 0 && abUse[nRefDeltas]) {
            if (i >= kMaxDeltaPocs) return false;
            r->aS0[i++] = nDeltaRps;
        }
        for (uint32_t j = 0; j < ref.nNegative; ++j) {
            const int32_t d = ref.aS0[j] + nDeltaRps;
            if (d < 0 && abUse[j]) {
                if (i >= kMaxDeltaPocs) return false;
                r->aS0[i++] = d;
            }
        }
        r->nNegative = i;
        // The mirror image for the positive side, again nearest first. In the example above 2 has
        // become -1 and nothing else is positive, so aS1 stays empty.
        i = 0;
        for (int32_t j = static_cast<int32_t>(ref.nNegative) - 1; j >= 0; --j) {
            const int32_t d = ref.aS0[j] + nDeltaRps;
            if (d > 0 && abUse[j]) {
                if (i >= kMaxDeltaPocs) return false;
                r->aS1[i++] = d;
            }
        }
        if (nDeltaRps > 0 && abUse[nRefDeltas]) {
            if (i >= kMaxDeltaPocs) return false;
            r->aS1[i++] = nDeltaRps;
        }
        for (uint32_t j = 0; j < ref.nPositive; ++j) {
            const int32_t d = ref.aS1[j] + nDeltaRps;
            if (d > 0 && abUse[ref.nNegative + j]) {
                if (i >= kMaxDeltaPocs) return false;
                r->aS1[i++] = d;
            }
        }
        r->nPositive = i;
        // The sum needs its own check, because a set predicted from this one indexes its 33 flag
        // entries up to that total.
        return r->nNegative + r->nPositive <= kMaxDeltaPocs;
    }
    uint32_t nNeg, nPos, v;
    uint8_t f;
    if (!ReadUe(br, &nNeg) || nNeg > 16 || !ReadUe(br, &nPos) || nPos > 16) return false;
    int32_t nPoc = 0;
    for (uint32_t i = 0; i < nNeg; ++i) {
        if (!ReadUe(br, &v) || v > 0x7FFF || !ReadFlag(br, &f)) return false;
        // Distances are coded minus one and accumulate away from the current picture: codes 0 and
        // 1 give -1 and -3.
        nPoc -= static_cast<int32_t>(v) + 1;
        r->aS0[i] = nPoc;
    }
    nPoc = 0;
    for (uint32_t i = 0; i < nPos; ++i) {
        if (!ReadUe(br, &v) || v > 0x7FFF || !ReadFlag(br, &f)) return false;
        nPoc += static_cast<int32_t>(v) + 1;
        r->aS1[i] = nPoc;
    }
    r->nNegative = nNeg;
    r->nPositive = nPos;
    return true;
}

// vui_parameters() (E.2.1) up to the bitstream restriction.
bool ReadVui(BitReader* br, HevcSpsInfo* s) {
    uint8_t f;
    uint32_t v;
    if (!ReadFlag(br, &f)) return false; // aspect_ratio_info_present_flag
    if (f) {
        if (!ReadBits(br, 8, &v)) return false; // aspect_ratio_idc
        uint32_t nW = 0, nH = 0;
        // Only the extended idc is followed by an explicit width and height; reading them for
        // another idc would consume 32 bits of later fields.
        if (v == kExtendedSar) {
            if (!ReadBits(br, 16, &nW) || !ReadBits(br, 16, &nH)) return false; // sar_width, sar_height
        } else {
            SarOfIdc(v, &nW, &nH);
        }
        s->nSarWidth = nW;
        s->nSarHeight = nH;
    }
    if (!ReadFlag(br, &f)) return false; // overscan_info_present_flag
    if (f && !Skip(br, 1)) return false;
    if (!ReadFlag(br, &f)) return false; // video_signal_type_present_flag
    if (f) {
        uint8_t bColour;
        // The 4 bits are the video format and the range flag; the 24 are three one-byte colour
        // codes.
        if (!Skip(br, 4) || !ReadFlag(br, &bColour)) return false;
        if (bColour && !Skip(br, 24)) return false;
    }
    if (!ReadFlag(br, &f)) return false; // chroma_loc_info_present_flag
    if (f && (!ReadUe(br, &v) || !ReadUe(br, &v))) return false;
    if (!Skip(br, 3)) return false; // neutral_chroma, field_seq, frame_field_info_present
    if (!ReadFlag(br, &f)) return false; // default_display_window_flag
    if (f)
        for (int i = 0; i < 4; ++i)
            if (!ReadUe(br, &v)) return false;
    if (!ReadFlag(br, &s->bTimingInfoPresent)) return false;
    if (s->bTimingInfoPresent) {
        if (!ReadBits(br, 32, &s->nNumUnitsInTick) || !ReadBits(br, 32, &s->nTimeScale)) return false;
        if (!ReadFlag(br, &f)) return false; // vui_poc_proportional_to_timing_flag
        if (f && !ReadUe(br, &v)) return false;
        // The HRD flag is nested in the timing info, so without timing neither it nor the HRD
        // block is coded.
        if (!ReadFlag(br, &f)) return false; // vui_hrd_parameters_present_flag
        if (f && !SkipHrd(br, s->nMaxSubLayersMinus1)) return false;
    }
    if (!ReadFlag(br, &f)) return false; // bitstream_restriction_flag
    if (f) {
        if (!Skip(br, 3)) return false; // tiles_fixed_structure, motion_vectors_over_pic_boundaries, restricted_ref_pic_lists
        // The walk stops after this value, as none of the restriction fields behind it are kept.
        if (!ReadUe(br, &v) || v > 4095) return false;
        s->nMinSpatialSegmentationIdc = v;
    }
    return true;
}

// The rest of the SPS behind the reorder depth: walked to reach the VUI.
bool ReadSpsTail(BitReader* br, HevcSpsInfo* s) {
    uint32_t v, nLog2MinCb, nLog2DiffCb;
    uint8_t f;
    if (!ReadUe(br, &nLog2MinCb) || !ReadUe(br, &nLog2DiffCb)) return false;
    // Neither size is stored. A value above 3 only ends the tail, and ParseHevcSps then still
    // succeeds with the fields before it.
    if (nLog2MinCb > 3 || nLog2DiffCb > 3) return false;
    for (int i = 0; i < 4; ++i)
        if (!ReadUe(br, &v)) return false; // transform block sizes, hierarchy depths
    if (!ReadFlag(br, &f)) return false; // scaling_list_enabled_flag
    if (f) {
        uint8_t bData;
        if (!ReadFlag(br, &bData)) return false;
        if (bData && !SkipScalingListData(br)) return false;
    }
    if (!Skip(br, 2)) return false; // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (!ReadFlag(br, &f)) return false; // pcm_enabled_flag
    if (f) {
        // Two 4-bit sample depths, two block size codes and the loop filter flag.
        if (!Skip(br, 8) || !ReadUe(br, &v) || !ReadUe(br, &v) || !Skip(br, 1)) return false;
    }
    uint32_t nSets;
    if (!ReadUe(br, &nSets) || nSets > kMaxShortTermRefPicSets) return false;
    // Takes about 17 KB of stack (64 sets of 264 bytes) and starts uninitialised; ReadStRps fills
    // each set before the next one may read it.
    StRps aSets[kMaxShortTermRefPicSets];
    for (uint32_t i = 0; i < nSets; ++i)
        if (!ReadStRps(br, i, aSets)) return false;
    if (!ReadFlag(br, &f)) return false; // long_term_ref_pics_present_flag
    if (f) {
        uint32_t nLt;
        if (!ReadUe(br, &nLt) || nLt > 32) return false;
        // Each entry is an order count LSB of nLog2MaxPocLsb bits and a used flag, so that field
        // must be set before the tail is walked.
        for (uint32_t i = 0; i < nLt; ++i)
            if (!Skip(br, s->nLog2MaxPocLsb + 1)) return false;
    }
    if (!Skip(br, 2)) return false; // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    uint8_t bVui;
    if (!ReadFlag(br, &bVui)) return false;
    if (bVui && !ReadVui(br, s)) return false;
    return true;
}

// The NAL header: forbidden bit clear and the expected type.
bool HeaderIs(const uint8_t* pNal, uint32_t nLength, uint8_t nType) {
    // Three bytes are the header and at least one byte of payload. The pointer test has to come
    // first, since HevcNalType dereferences it.
    return pNal && nLength >= 3 && !(pNal[0] & 0x80) && HevcNalType(pNal) == nType;
}

} // namespace

bool HevcStartsAccessUnit(const uint8_t* pNal, uint32_t nLength) {
    if (!pNal || nLength < 2) return false;
    const uint8_t t = HevcNalType(pNal);
    // The first-slice flag is the first bit behind the header, so the top bit of byte 2 answers
    // without a bit reader.
    if (HevcIsVcl(t)) return nLength >= 3 && (pNal[2] & 0x80);
    return t == kHevcNalAud || t == kHevcNalVps || t == kHevcNalSps || t == kHevcNalPps || t == kHevcNalSeiPrefix ||
           (t >= 41 && t <= 44) || (t >= 48 && t <= 55);
}

bool ParseHevcVps(const uint8_t* pNal, uint32_t nLength, HevcVpsInfo* pOut) {
    if (!HeaderIs(pNal, nLength, kHevcNalVps) || !pOut) return false;
    *pOut = HevcVpsInfo{};
    BitReader br = h264bits::MakeReader(pNal, nLength, 2);
    uint32_t v;
    if (!ReadBits(&br, 4, &pOut->nVpsId)) return false;
    if (!Skip(&br, 2 + 6)) return false; // base layer flags, vps_max_layers_minus1
    if (!ReadBits(&br, 3, &pOut->nMaxSubLayersMinus1) || pOut->nMaxSubLayersMinus1 >= kMaxSubLayers) return false;
    if (!ReadFlag(&br, &pOut->bTemporalIdNesting) || !Skip(&br, 16)) return false;
    if (!ReadProfileTierLevel(&br, pOut->nMaxSubLayersMinus1, &pOut->stPtl)) return false;
    uint8_t bOrderingAll;
    if (!ReadFlag(&br, &bOrderingAll)) return false;
    // Without the flag only the highest sub-layer is coded and the loop runs once; with it and
    // nMaxSubLayersMinus1 2 it runs three times.
    for (uint32_t i = bOrderingAll ? 0 : pOut->nMaxSubLayersMinus1; i <= pOut->nMaxSubLayersMinus1; ++i)
        if (!ReadUe(&br, &v) || !ReadUe(&br, &v) || !ReadUe(&br, &v)) return false;
    uint32_t nMaxLayerId, nLayerSetsMinus1;
    if (!ReadBits(&br, 6, &nMaxLayerId) || !ReadUe(&br, &nLayerSetsMinus1) || nLayerSetsMinus1 > 1023) return false;
    // Set 0 is implied and not coded, hence the start at 1. Each set has one bit per layer id, up
    // to 64 bits.
    for (uint32_t i = 1; i <= nLayerSetsMinus1; ++i)
        if (!Skip(&br, nMaxLayerId + 1)) return false; // layer_id_included_flag
    if (!ReadFlag(&br, &pOut->bTimingInfoPresent)) return false;
    // A VPS that ends inside the timing values is still accepted, only without timing. One value
    // may already be written then, so check the flag before using them.
    if (pOut->bTimingInfoPresent && (!ReadBits(&br, 32, &pOut->nNumUnitsInTick) || !ReadBits(&br, 32, &pOut->nTimeScale)))
        pOut->bTimingInfoPresent = 0;
    return true;
}

bool ParseHevcSps(const uint8_t* pNal, uint32_t nLength, HevcSpsInfo* pOut) {
    if (!HeaderIs(pNal, nLength, kHevcNalSps) || !pOut) return false;
    *pOut = HevcSpsInfo{};
    HevcSpsInfo& s = *pOut;
    BitReader br = h264bits::MakeReader(pNal, nLength, 2);
    if (!ReadBits(&br, 4, &s.nVpsId)) return false;
    if (!ReadBits(&br, 3, &s.nMaxSubLayersMinus1) || s.nMaxSubLayersMinus1 >= kMaxSubLayers) return false;
    if (!ReadFlag(&br, &s.bTemporalIdNesting)) return false;
    if (!ReadProfileTierLevel(&br, s.nMaxSubLayersMinus1, &s.stPtl)) return false;
    if (!ReadUe(&br, &s.nSpsId) || s.nSpsId > 15) return false;
    if (!ReadUe(&br, &s.nChromaFormatIdc) || s.nChromaFormatIdc > 3) return false;
    // Coded for 4:4:4 only; otherwise the flag keeps 0 from the reset.
    if (s.nChromaFormatIdc == 3 && !ReadFlag(&br, &s.bSeparateColourPlane)) return false;
    if (!ReadUe(&br, &s.nCodedWidth) || !ReadUe(&br, &s.nCodedHeight)) return false;
    if (s.nCodedWidth == 0 || s.nCodedHeight == 0) return false;
    uint8_t bWindow;
    if (!ReadFlag(&br, &bWindow)) return false;
    uint32_t aWin[4] = {0, 0, 0, 0}; // left, right, top, bottom
    if (bWindow)
        for (uint32_t& w : aWin)
            if (!ReadUe(&br, &w)) return false;
    // Window offsets count chroma samples (Table 6-1).
    const uint32_t nChroma = s.bSeparateColourPlane ? 0 : s.nChromaFormatIdc;
    // For 4:2:0 one offset step is two luma samples each way: a coded height of 1088 with a bottom
    // offset of 4 loses 8 rows and gives 1080. 4:2:2 doubles only the horizontal step. The 64-bit
    // sums cannot wrap on large offsets.
    const uint64_t nSubW = (nChroma == 1 || nChroma == 2) ? 2 : 1;
    const uint64_t nSubH = nChroma == 1 ? 2 : 1;
    const uint64_t nCutW = nSubW * (uint64_t{aWin[0]} + aWin[1]);
    const uint64_t nCutH = nSubH * (uint64_t{aWin[2]} + aWin[3]);
    // At least one column and one row must remain, which also keeps the subtractions below from
    // going negative.
    if (nCutW >= s.nCodedWidth || nCutH >= s.nCodedHeight) return false;
    s.nWidth = static_cast<uint32_t>(s.nCodedWidth - nCutW);
    s.nHeight = static_cast<uint32_t>(s.nCodedHeight - nCutH);
    if (!ReadUe(&br, &s.nBitDepthLumaMinus8) || s.nBitDepthLumaMinus8 > 8) return false;
    if (!ReadUe(&br, &s.nBitDepthChromaMinus8) || s.nBitDepthChromaMinus8 > 8) return false;
    uint32_t v;
    if (!ReadUe(&br, &v) || v > 12) return false; // log2_max_pic_order_cnt_lsb_minus4
    s.nLog2MaxPocLsb = v + 4;
    uint8_t bOrderingAll;
    if (!ReadFlag(&br, &bOrderingAll)) return false;
    for (uint32_t i = bOrderingAll ? 0 : s.nMaxSubLayersMinus1; i <= s.nMaxSubLayersMinus1; ++i) {
        // the last one read is the highest sub-layer's
        if (!ReadUe(&br, &s.nMaxDecPicBufferingMinus1) || s.nMaxDecPicBufferingMinus1 > 15) return false;
        if (!ReadUe(&br, &s.nMaxNumReorderPics) || s.nMaxNumReorderPics > s.nMaxDecPicBufferingMinus1) return false;
        if (!ReadUe(&br, &v)) return false; // sps_max_latency_increase_plus1
    }
    // The tail works on a copy, so a failure part-way leaves no half-read VUI values in the
    // result. The copy also hands it nMaxSubLayersMinus1 and nLog2MaxPocLsb, which it needs to
    // find field sizes.
    HevcSpsInfo stTail = s;
    if (ReadSpsTail(&br, &stTail)) {
        s = stTail;
        s.bHasVuiPart = 1;
    }
    return true;
}

bool ParseHevcPps(const uint8_t* pNal, uint32_t nLength, HevcPpsInfo* pOut) {
    if (!HeaderIs(pNal, nLength, kHevcNalPps) || !pOut) return false;
    *pOut = HevcPpsInfo{};
    HevcPpsInfo& p = *pOut;
    BitReader br = h264bits::MakeReader(pNal, nLength, 2);
    uint32_t v;
    int32_t s;
    uint8_t f;
    // The picture order code indexes its tables with both ids and has no check of its own, so
    // these limits must hold.
    if (!ReadUe(&br, &p.nPpsId) || p.nPpsId > 63) return false;
    if (!ReadUe(&br, &p.nSpsId) || p.nSpsId > 15) return false;
    if (!ReadFlag(&br, &p.bDependentSliceSegmentsEnabled) || !ReadFlag(&br, &p.bOutputFlagPresent)) return false;
    if (!ReadBits(&br, 3, &p.nNumExtraSliceHeaderBits)) return false;
    if (!Skip(&br, 2)) return false; // sign_data_hiding_enabled_flag, cabac_init_present_flag
    // Both counts share v, so each is checked before the next read overwrites it.
    if (!ReadUe(&br, &v) || v > 14 || !ReadUe(&br, &v) || v > 14) return false; // num_ref_idx_lX_default_active_minus1
    if (!ReadSe(&br, &s)) return false; // init_qp_minus26
    if (!Skip(&br, 2)) return false;    // constrained_intra_pred_flag, transform_skip_enabled_flag
    if (!ReadFlag(&br, &f)) return false; // cu_qp_delta_enabled_flag
    if (f && !ReadUe(&br, &v)) return false;
    if (!ReadSe(&br, &s) || !ReadSe(&br, &s)) return false; // pps_cb_qp_offset, pps_cr_qp_offset
    if (!Skip(&br, 4)) return false; // slice chroma qp offsets, weighted pred/bipred, transquant bypass
    // The walk ends with these flags; the tile layout and everything behind it stay unread.
    if (!ReadFlag(&br, &p.bTilesEnabled) || !ReadFlag(&br, &p.bEntropyCodingSyncEnabled)) return false;
    return true;
}

// A slice header can be read fully only with its PPS, but the PPS id stands before any field that
// depends on one. This reads just that far, and works for later slice segments of a picture too.
bool HevcSlicePpsId(const uint8_t* pNal, uint32_t nLength, uint32_t* pPpsId) {
    if (!pNal || nLength < 3 || !HevcIsVcl(HevcNalType(pNal))) return false;
    BitReader br = h264bits::MakeReader(pNal, nLength, 2);
    uint8_t f;
    if (!ReadFlag(&br, &f)) return false; // first_slice_segment_in_pic_flag
    // Types 16 to 23 carry one more flag here; leaving it unread would start the id one bit early.
    if (HevcIsIrap(HevcNalType(pNal)) && !ReadFlag(&br, &f)) return false;
    return ReadUe(&br, pPpsId) && *pPpsId <= 63;
}

// The PPS is matched to the slice by id below. That sps is the one this PPS refers to is not
// compared, so the caller must pair them.
bool ParseHevcSliceStart(const uint8_t* pNal, uint32_t nLength, const HevcPpsInfo& pps, const HevcSpsInfo& sps,
                         HevcSliceStart* pOut) {
    if (!pNal || !pOut || nLength < 3 || (pNal[0] & 0x80) || !HevcIsVcl(HevcNalType(pNal))) return false;
    *pOut = HevcSliceStart{};
    pOut->bPicOutput = 1;
    const uint8_t nType = HevcNalType(pNal);
    BitReader br = h264bits::MakeReader(pNal, nLength, 2);
    if (!ReadFlag(&br, &pOut->bFirstSliceSegmentInPic) || !pOut->bFirstSliceSegmentInPic) return false;
    if (HevcIsIrap(nType) && !ReadFlag(&br, &pOut->bNoOutputOfPriorPics)) return false;
    if (!ReadUe(&br, &pOut->nPpsId) || pOut->nPpsId != pps.nPpsId) return false;
    // the first segment of a picture is never dependent and has no address
    if (!Skip(&br, pps.nNumExtraSliceHeaderBits)) return false;
    if (!ReadUe(&br, &pOut->nSliceType) || pOut->nSliceType > 2) return false;
    if (pps.bOutputFlagPresent && !ReadFlag(&br, &pOut->bPicOutput)) return false;
    uint32_t v;
    if (sps.bSeparateColourPlane && !ReadBits(&br, 2, &v)) return false; // colour_plane_id
    // An IDR picture codes no LSB and keeps 0 from the reset. For the others the SPS gives the
    // field width, so a wrong SPS yields a wrong count.
    if (!HevcIsIdr(nType) && !ReadBits(&br, sps.nLog2MaxPocLsb, &pOut->nPocLsb)) return false;
    return true;
}

uint32_t HevcFrameRate1000(uint8_t bPresent, uint32_t nNumUnitsInTick, uint32_t nTimeScale) {
    if (!bPresent || nNumUnitsInTick == 0 || nTimeScale == 0) return 0;
    // Half the divisor is added to round to nearest: 30000 over 1001 gives 30000500 / 1001 =
    // 29970. The product needs 64 bits.
    const uint64_t r = (uint64_t{nTimeScale} * 1000 + nNumUnitsInTick / 2) / nNumUnitsInTick;
    return r > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(r);
}
