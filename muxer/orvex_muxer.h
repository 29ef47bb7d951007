/*
 * Orvex muxer core: an MP4 (ISO base media file format) writer that works
 * entirely in caller memory. It never allocates, opens a file or keeps global
 * state; the caller lends a work area and a moov buffer (both zero-filled, sized
 * with Orvex_EstimateBuffSize), an output area per write, and does all file I/O
 * as the returned FileWriteDesc records say.
 *
 * Call order per instance: Orvex_LibOpen, every Orvex_RegisterStream, any
 * number of Orvex_Write (in file order), one Orvex_LibClose. Orvex_SetUserData
 * may be called at any time before the close. One thread per instance.
 *
 * Valid C and C++.
 */
#ifndef ORVEX_MUXER_H
#define ORVEX_MUXER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. Routines OR the codes of their steps, so success ORed with a
 * failure is that failure. */
enum {
    MUX_OK = 0x5000000,
    MUX_FAIL = 0x5000001,            /* bitstream not in the expected form, unsupported operation */
    MUX_ERR_PARAM = 0x5000002,       /* bad argument or combination */
    MUX_ERR_UNSUPPORTED = 0x5000003, /* stream kind without a media header */
    MUX_ERR_WORKAREA = 0x5000004,    /* work area exhausted */
    MUX_ERR_MOOVBUF = 0x5000005,     /* moov buffer too small */
    MUX_ERR_OUTBUF = 0x5000006       /* output area lent for a call too small */
};

/* Stream kinds. */
enum { ORVEX_KIND_VIDEO = 0, ORVEX_KIND_AUDIO = 1, ORVEX_KIND_SCENE = 2, ORVEX_KIND_OD = 3 };

/* Codec numbers. */
enum {
    ORVEX_CODEC_H264_BASELINE = 0,
    ORVEX_CODEC_H264_MAIN = 1,
    ORVEX_CODEC_MP4V = 2,
    ORVEX_CODEC_MJPEG_A = 3,
    ORVEX_CODEC_MJPEG_B = 4,
    ORVEX_CODEC_JPEG = 5,
    ORVEX_CODEC_AAC = 6,
    ORVEX_CODEC_AAC_SBR = 7,
    ORVEX_CODEC_ULAW = 8,
    ORVEX_CODEC_ALAW = 9,
    ORVEX_CODEC_SCENE = 10,
    ORVEX_CODEC_OD = 11,
    /* H.265/HEVC, Annex B access units: "hvc1" with "hvcC" (parameter sets in
     * the entry only), or "hev1" with them kept in the samples when the
     * stream changes a parameter set. */
    ORVEX_CODEC_HEVC = 12
};

/* Opaque instance; the handle is the address of the work area. */
typedef struct Instance Instance;

/* A run of bytes. */
typedef struct Blob {
    uint32_t nLength;
    const uint8_t* pData;
} Blob;

/* The unity matrix, the transform every plain file carries, as an
 * initializer for OpenParams.anMatrix:
 *     const uint32_t anUnity[9] = ORVEX_UNITY_MATRIX; */
#define ORVEX_UNITY_MATRIX {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}

/* Host file access of the fragmented layout (OpenParams.nFragmentMs): the host
 * owns the file, the core names positions. Each returns 0 once all nLength
 * bytes are written at (read from) nPosition; anything else fails the call
 * that asked. A write may land behind bytes the host still holds from earlier
 * results: the host puts those into the file first, leaving the output area
 * of the running call as it lent it. */
typedef int (*OrvexWriteAtFn)(void* pHost, uint64_t nPosition, const uint8_t* pData, uint32_t nLength);
typedef int (*OrvexReadAtFn)(void* pHost, uint64_t nPosition, uint8_t* pData, uint32_t nLength);

/* Read only during Orvex_LibOpen. The work area must be 8-byte aligned. */
typedef struct OpenParams {
    void* pWorkAreaBuffer;
    uint32_t nWorkAreaSize;
    void* pMoovBuffer;
    uint32_t nMoovBufferSize;
    uint32_t anMatrix[9]; /* a, b, u, c, d, v, x, y, w; x = y = 0 and w = 0x40000000 required */
    uint8_t bUserData;    /* 1 = movie udta/cprt from pUserData */
    const Blob* pUserData;
    char acMajorBrand[4]; /* first byte 0 selects "mp42" */
    uint32_t nMinorVersion;
    uint32_t nCompatBrands; /* 0 selects the single brand "isom" */
    const char* const* ppCompatBrands; /* nCompatBrands pointers to 4 chars each */
    uint8_t bMoovFirst;   /* 1 = ftyp and moov at the head of the file */
    uint8_t bSystemsMode; /* 1 = MPEG-4 systems mode (iods, scene and OD tracks) */
    /* Fragmented layout: 0 (what every earlier host passes) keeps one mdat and
     * a moov; otherwise an init segment (ftyp "iso6", moov with mvex) and
     * fragments (moof + mdat) of about this many milliseconds, each closing
     * at the first video sync sample at or past it, and an mfra at the close.
     * A file cut anywhere plays up to its last complete fragment. The core
     * then holds one fragment's sample records only. The fragment headers go
     * in front of their media data once the fragment is complete, through
     * pfnWriteAt (during Orvex_Write and Orvex_LibClose); the close reads them
     * back through pfnReadAt for the mfra. Hint tracks, systems mode and the
     * moov-first layout are refused at registration (MUX_ERR_PARAM). */
    uint32_t nFragmentMs;
    void* pHost;
    OrvexWriteAtFn pfnWriteAt;
    OrvexReadAtFn pfnReadAt;
    /* Fragmented layout: 1 = the close finishes a normal MP4 instead of the
     * mfra: a complete moov with full sample tables (read back from the
     * moofs) behind the last fragment, the init moov and every moof turned
     * into free boxes. No sample byte moves; a crash on the way leaves a
     * playable file. */
    uint8_t bFinalize;
} OpenParams;

/* One entry per media stream. */
typedef struct EstimateEntry {
    int32_t nFrames;
    uint8_t bHint;
    uint8_t bConstDuration;
    uint8_t bConstSize;
    /* Fragmented layout only: samples per 1000 s (video: VideoParams.nFrameRate;
     * audio: sampling rate * 1000 / samples per frame). nFrames is not read. */
    uint32_t nSamplesPerKs;
} EstimateEntry;

typedef struct EstimateInput {
    uint16_t nStreams;
    const EstimateEntry* const* ppEntries;
    /* OpenParams.nFragmentMs of the instance; 0: the one-mdat layout. In the
     * fragmented layout the sizes depend on the fragment duration and the
     * rates alone, never on the recording's length. */
    uint32_t nFragmentMs;
} EstimateInput;

typedef struct EstimateResult {
    uint32_t nWorkAreaSize;
    uint32_t nMoovBufferSize;
} EstimateResult;

typedef struct StreamDesc StreamDesc;

typedef struct RegisterRequest {
    uint32_t* pStreamId; /* receives the media stream's id */
    const StreamDesc* pStreamDesc;
} RegisterRequest;

typedef struct CodecConfig CodecConfig;
typedef struct HintParams HintParams;

struct StreamDesc {
    int32_t nKind;
    const void* pKindParams; /* VideoParams (kind 0) or AudioParams (kind 1) */
    int32_t nCodec;
    const CodecConfig* pCodecConfig; /* required for codecs 6..9 */
    uint8_t bUserData;
    const Blob* pUserData;
    uint8_t bHint;
    const HintParams* pHintParams;
    /* Units per second of the track's media timeline, 1 to 1048575; 0 means
     * 1000 (milliseconds). SampleInfo.nDurationMs and nCompositionOffsetMs of
     * the stream are in this unit, and mdhd carries it: a timescale that
     * holds the frame or sample rate exactly (30000 with 1001 per frame at
     * 29.97 fps, the sample rate with 1024 per AAC frame) gives a track
     * that readers see as constant-rate and exact to the sample. */
    uint32_t nMediaTimescale;
};

typedef struct VideoParams {
    uint32_t nFrameRate; /* frames per 1000 s; also the track's rate value */
    uint32_t nWidth;
    uint32_t nHeight;
    uint32_t nMaxBitrate; /* 0 -> 128000 */
    uint32_t nAvgBitrate; /* 0 -> 128000 */
    uint16_t nDepth;      /* 0 -> 24 */
    uint32_t nFramesPerSample; /* 0 -> 1 */
} VideoParams;

typedef struct AudioParams {
    uint32_t nMaxBitrate; /* 0 -> 128000 */
    uint32_t nAvgBitrate; /* 0 -> 128000 */
    uint32_t nSampleRate; /* Hz */
    uint16_t nSampleSize; /* bits; 0 -> 16 */
} AudioParams;

/* Two u32 fields whose meaning depends on the codec:
 *   AAC (6, 7):   nProfile (ADTS profile = object type - 1), nChannels
 *   G.711 (8, 9): nG711Channels, nSamplesPerFrame */
struct CodecConfig {
    union {
        uint32_t nProfile;
        uint32_t nG711Channels;
    };
    union {
        uint32_t nChannels;
        uint32_t nSamplesPerFrame;
    };
};

struct HintParams {
    uint8_t bUserData;
    const Blob* pUserData;
};

/* nTarget: 0 the movie, 1 the track of nStreamId, 2 the hint track of nStreamId. */
typedef struct UserDataRequest {
    uint32_t nStreamId;
    uint32_t nTarget;
    const Blob* pBlob;
} UserDataRequest;

typedef struct BufDesc BufDesc;
typedef struct SampleInfo SampleInfo;
typedef struct FileWriteDesc FileWriteDesc;

typedef struct WriteRequest {
    uint32_t nStreamId;
    const BufDesc* pInput;  /* the frame starts at pBuf + nOffset */
    const BufDesc* pOutput; /* output area: pBuf + nOffset up to pBuf + nSize */
    const SampleInfo* pSampleInfo;
    FileWriteDesc* pResult;
} WriteRequest;

/* Valid when pBuf is not null and nOffset < nSize. */
struct BufDesc {
    uint8_t* pBuf;
    uint32_t nOffset;
    uint32_t nSize;
};

struct SampleInfo {
    uint32_t nSize;       /* frame bytes as in the input (AAC: with its ADTS header) */
    uint32_t nGapCount;   /* frames missing in front of this one */
    uint64_t nDurationMs; /* low 32 bits used; ms, or StreamDesc.nMediaTimescale units */
    uint64_t nEitsValue;  /* stored into the eits table */
    uint32_t nFrameType;  /* video: 1 = sync sample */
    uint8_t bEvent;       /* video: 1 = listed in evnt */
    /* Video: presentation time minus decode time, in ms (or the stream's
     * StreamDesc.nMediaTimescale units); may be negative.
     * The close shifts a track's offsets so the smallest is 0 (ctts) and
     * starts the edit list at the earliest presentation time. 0 for streams
     * whose pictures are not reordered. */
    int32_t nCompositionOffsetMs;
};

/* Write nLength bytes from the start of the lent area: at nPosition when
 * bAbsolute is 1, else right after the previous write. */
struct FileWriteDesc {
    uint32_t nLength;
    uint32_t bAbsolute;
    uint64_t nPosition;
};

typedef struct CloseRequest {
    FileWriteDesc* pMoovWrite;
    const BufDesc* pOutput; /* at least 16 bytes for the final free/mdat headers */
    FileWriteDesc* pOutputWrite;
    const BufDesc* pSystemsBuf;  /* systems mode only */
    FileWriteDesc* pSystemsWrite; /* systems mode only; nLength in = bytes already in the buffer */
} CloseRequest;

/* Returns the handle (== pWorkAreaBuffer) or null. */
Instance* Orvex_LibOpen(const OpenParams* pParams);
uint32_t Orvex_RegisterStream(Instance* hInstance, const RegisterRequest* pRequest);
uint32_t Orvex_SetUserData(Instance* hInstance, const UserDataRequest* pRequest);
uint32_t Orvex_Write(Instance* hInstance, const WriteRequest* pRequest);
/* On MUX_OK sets *phInstance to null. */
uint32_t Orvex_LibClose(const CloseRequest* pRequest, Instance** phInstance);
/* Sizes never wrap: a sum past 2^32 saturates at 0xFFFFFFFC. */
uint32_t Orvex_EstimateBuffSize(const EstimateInput* pInput, EstimateResult* pResult);

/* "MUX_OK", "MUX_ERR_OUTBUF", ...; "unknown status" for anything else. */
const char* Orvex_StatusText(uint32_t nStatus);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_MUXER_H */
