// The picture order readers behind one interface.
#include "order_reader.h"

#include "hevc_picture_order.h"
#include "picture_order.h"

namespace {

// Two constant tables let a caller drive either picture order reader through an untyped record
// pointer. Each wrapper casts that pointer back to its own record type and forwards, so a record
// must stay with the table whose nBytes sized it. All state lives in the caller's record, which
// needs a reset before the first unit.
PictureOrder* H264(void* p) { return static_cast<PictureOrder*>(p); }
HevcPictureOrder* Hevc(void* p) { return static_cast<HevcPictureOrder*>(p); }

// The flag is set after the reset because PictureOrderReset clears the whole record. Once it is 1,
// H264AddNal passes over slices and pictures arrive only through H264AddPicture.
void H264Reset(void* p, bool bCutterSlices) {
    PictureOrderReset(H264(p));
    H264(p)->bCallerSlices = bCutterSlices ? 1 : 0;
}
void H264AddNal(void* p, const uint8_t* pNal, uint32_t n) { PictureOrderAddNal(H264(p), pNal, n); }
// Without bRest the reader is null and ReadSlice fails: a frame whose first picture comes this way
// stands alone with offset 0.
void H264AddPicture(void* p, const uint8_t* pNal, uint32_t n, const CutPicture* pPic) {
    PictureOrderAddPicture(H264(p), pNal, n, &pPic->sStart, pPic->bRest ? &pPic->stRest : nullptr);
}
void H264EndFrame(void* p, uint64_t t) { PictureOrderEndFrame(H264(p), t); }
void H264Flush(void* p) { PictureOrderFlush(H264(p)); }
bool H264TakeReady(void* p, int32_t* pn) { return PictureOrderTakeReady(H264(p), pn); }
uint64_t H264DeepGroups(const void* p) { return static_cast<const PictureOrder*>(p)->nDeepGroups; }

// The flag has no effect here, since slices come through HevcAddNal either way.
void HevcReset(void* p, bool) { HevcPictureOrderReset(Hevc(p)); }
void HevcAddNal(void* p, const uint8_t* pNal, uint32_t n) { HevcPictureOrderAddNal(Hevc(p), pNal, n); }
void HevcEndFrame(void* p, uint64_t t) { HevcPictureOrderEndFrame(Hevc(p), t); }
void HevcFlush(void* p) { HevcPictureOrderFlush(Hevc(p)); }
bool HevcTakeReady(void* p, int32_t* pn) { return HevcPictureOrderTakeReady(Hevc(p), pn); }
uint64_t HevcDeepGroups(const void* p) { return static_cast<const HevcPictureOrder*>(p)->stQueue.nDeepGroups; }

constexpr OrderReader kH264Order = {sizeof(PictureOrder), H264Reset,   H264AddNal,    H264AddPicture,
                                    H264EndFrame,         H264Flush,   H264TakeReady, H264DeepGroups};
// The null entry is pfnAddPicture, so callers must test it before calling.
constexpr OrderReader kHevcOrder = {sizeof(HevcPictureOrder), HevcReset, HevcAddNal,     nullptr,
                                    HevcEndFrame,             HevcFlush, HevcTakeReady, HevcDeepGroups};

} // namespace

// The returned table is static and never freed; a null row gives null, like a coding without
// reordering.
const OrderReader* OrderReaderOf(const CodecRow* pRow) {
    if (!pRow) return nullptr;
    switch (pRow->eCut) {
    case CutRule::H264: return &kH264Order;
    case CutRule::H265: return &kHevcOrder;
    default: return nullptr;
    }
}
