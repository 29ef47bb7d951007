// Arguments: the copies of Create_MP4's arguments, checked with the inputs
// they name before any session exists.
#include "OrvexApp.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>

#include "adts.h"
#include "codec_row.h"
#include "create_mp4_steps.h"
#include "input_check.h"
#include "log.h"

stCreateParams gstCreateParams;

namespace {

constexpr uint64_t kMinAudioFileBytes = 5; // the audio loop takes only longer files

// Copies an argument string; a null string is taken as empty. False when it
// is longer than the copy can hold (nothing is truncated).
bool CopyArgument(char* szDst, size_t nCap, const char* szSrc) {
    szDst[0] = '\0';
    if (!szSrc) return true;
    size_t n = strnlen(szSrc, nCap);
    if (n >= nCap) return false;
    memcpy(szDst, szSrc, n + 1);
    return true;
}

VideoFormat ParseVideoFormat(const char* sz) {
    if (strcmp(sz, "H264") == 0) return VideoFormat::H264;
    if (strcmp(sz, "MJPEG") == 0) return VideoFormat::Mjpeg;
    if (strcmp(sz, "H265") == 0) return VideoFormat::H265;
    return VideoFormat::Unknown;
}

AudioFormat ParseAudioFormat(const char* sz) {
    if (strcmp(sz, "AAC_LC") == 0) return AudioFormat::AacLc;
    if (strcmp(sz, "ULAW") == 0) return AudioFormat::Ulaw;
    if (strcmp(sz, "ALAW") == 0) return AudioFormat::Alaw;
    return AudioFormat::Unknown;
}

// Channel count and profile of an AAC file from its first ADTS header: the
// channel_configuration (1 when that is 0 or the header cannot be read) and
// the profile field (AAC-LC when the header cannot be read).
void ReadAacHeader(FILE* pFile, stCreateParams* a) {
    uint8_t aHeader[7];
    AdtsHeader sHeader;
    a->nAudioChannels = 1;
    a->nAudioProfile = 1;
    if (fread(aHeader, 1, sizeof aHeader, pFile) != sizeof aHeader) return;
    if (!ParseAdtsHeader(aHeader, sizeof aHeader, &sHeader)) return;
    a->nAudioProfile = sHeader.nProfile;
    if (sHeader.nChannelConfig != 0) a->nAudioChannels = sHeader.nChannelConfig;
}

} // namespace

namespace create_mp4 {

// The arguments copied and checked, the inputs checked; -1 ends the call before any session exists.
int CheckArguments(int nVideoFlag, const char* szVideoFileName, const char* szVideoFormat,
                   int nVideoWidth, int nVideoHeight, int nVideoFrameRate, int nVideoFrameCount,
                   int nAudioFlag, const char* szAudioFileName, const char* szAudioFormat,
                   int nAudioSampleRate, int nAudioFrameCount, int nAudioLength,
                   const char* szOutputFileName, int nFrameCountFactor) {
    stCreateParams* a = &gstCreateParams;
    memset(a, 0, sizeof *a);
    a->nAudioChannels = 1;
    a->nAudioProfile = 1;
    a->nVideoFlag = nVideoFlag;
    if (!CopyArgument(a->szVideoFileName, kPathChars, szVideoFileName)) {
        APP_ERROR("Video file name is too long!");
        return -1;
    }
    if (!CopyArgument(a->szVideoFormat, kFormatChars, szVideoFormat)) {
        APP_ERROR("Video format name is too long!");
        return -1;
    }
    a->nVideoWidth = nVideoWidth;
    a->nVideoHeight = nVideoHeight;
    a->nVideoFrameCount = nVideoFrameCount;
    a->nVideoFrameRate = nVideoFrameRate;
    if (!CopyArgument(a->szOutputFileName, kPathChars, szOutputFileName)) {
        APP_ERROR("Output file name is too long!");
        return -1;
    }
    a->nFrameCountFactor = nFrameCountFactor;
    a->nAudioFlag = nAudioFlag;
    if (!CopyArgument(a->szAudioFileName, kPathChars, szAudioFileName)) {
        APP_ERROR("Audio file name is too long!");
        return -1;
    }
    if (!CopyArgument(a->szAudioFormat, kFormatChars, szAudioFormat)) {
        APP_ERROR("Audio format name is too long!");
        return -1;
    }
    a->nAudioSampleRate = nAudioSampleRate;
    a->nAudioFrameCount = nAudioFrameCount;
    a->nAudioLength = nAudioLength;
    a->eVideoFormat = ParseVideoFormat(a->szVideoFormat);
    a->eAudioFormat = ParseAudioFormat(a->szAudioFormat);

    if (!strstr(a->szOutputFileName, ".mp4")) {
        APP_ERROR("MP4 output format is wrong!");
        return -1;
    }
    // Before any input is read: the output must not be one of them.
    if (CheckOutputIsNoInput(a->szOutputFileName, a->nVideoFlag ? a->szVideoFileName : nullptr,
                             a->nAudioFlag ? a->szAudioFileName : nullptr) != 0)
        return -1;

    if (a->nVideoFlag == 1) {
        if (a->eVideoFormat == VideoFormat::Unknown) {
            APP_ERROR("No Video format found!");
            return -1;
        }
        // Annex B codings are counted by their start codes, Motion JPEG by
        // its start-of-image markers.
        const CodecRow* pRow = CodecRowOf(VideoCodecOf(a->eVideoFormat));
        const bool bAnnexB = pRow->nNalHeaderBytes != 0;
        if (a->szVideoFileName[0] == '\0') {
            APP_ERROR("Video file name is wrong!");
            return -1;
        }
        if (a->nVideoHeight == 0 || a->nVideoWidth == 0 || a->nVideoFrameRate == 0) {
            APP_ERROR("Video height width or framerate is wrong!");
            return -1;
        }
        if (CheckVideoInput(a->szVideoFileName, a->nVideoWidth, a->nVideoHeight, a->nVideoFrameRate) != 0)
            return -1;
        uint64_t nCount = bAnnexB ? GetH264FrameCount(a->szVideoFileName)
                                  : GetMJPEGFrameCount(a->szVideoFileName);
        nCount *= static_cast<uint64_t>(a->nFrameCountFactor > 0 ? a->nFrameCountFactor : 100);
        a->nVideoFrameCount = static_cast<int64_t>(nCount);
        if (a->nVideoFrameCount == 0) {
            APP_ERROR("Video Frame count is wrong!");
            return -1;
        }
        if (CheckVideoHasPicture(a->szVideoFileName, pRow) != 0) return -1;
    } else if (a->nVideoFlag != 0 &&
               CheckVideoInput(nullptr, a->nVideoWidth, a->nVideoHeight, a->nVideoFrameRate) != 0) {
        return -1;
    }

    if (a->nAudioFlag == 1) {
        const bool bAac = a->eAudioFormat == AudioFormat::AacLc;
        if (a->eAudioFormat == AudioFormat::Unknown) {
            APP_ERROR("No Audio format found!");
            return -1;
        }
        if (a->szAudioFileName[0] == '\0') {
            APP_ERROR("Audio file name is wrong!");
            return -1;
        }
        if (a->nAudioSampleRate == 0) {
            APP_ERROR("Audio sample rate is wrong!");
            return -1;
        }
        if (CheckAudioInput(a->szAudioFileName) != 0) return -1;
        uint64_t nLength = 0;
        if (FILE* pFile = OpenInput(a->szAudioFileName)) {
            nLength = GetFileLength(pFile);
            if (bAac) ReadAacHeader(pFile, a);
            const int nRate = bAac ? AdoptAdtsSampleRate(pFile, &a->nAudioSampleRate) : 0;
            fclose(pFile);
            if (nRate != 0) return -1;
        } else {
            OrvexLogPrintf("File name is NULL\n Not able to find length\n.");
        }
        a->nAudioLength = static_cast<int64_t>(nLength);
        if (nLength == 0) {
            APP_ERROR("Audio file length is wrong!");
            return -1;
        }
        if (nLength <= kMinAudioFileBytes) {
            APP_ERROR("Audio file is too short to hold a frame!");
            return -1;
        }
        if (a->nVideoFlag == 0) a->nAudioFrameCount = static_cast<int32_t>(static_cast<uint32_t>(nLength));
    }
    return 0;
}

} // namespace create_mp4

// The core's codec numbers of the streams. What CheckArguments checked (a
// flag of 1: names, formats, sizes and rates, the video frame count; the
// output name) is not checked again; a flag other than 0 and 1 is checked
// only here, as the audio frame count, which CheckArguments derives only for
// audio alone.
int GetFormat(RelateddataHandle* h) {
    const stCreateParams* a = &gstCreateParams;
    if (!h) return -1;
    if (a->nVideoFlag != 0) {
        const bool bChecked = a->nVideoFlag == 1;
        if (!bChecked && a->szVideoFileName[0] == '\0') {
            APP_ERROR("Video file name is wrong.\\n");
            return -1;
        }
        const int32_t nCodec = VideoCodecOf(a->eVideoFormat);
        if (!bChecked && nCodec == kNoCodec) {
            APP_ERROR("Video file format is wrong.\\n");
            return -1;
        }
        h->nVideoCodec = static_cast<uint16_t>(nCodec);
        if (!bChecked && (a->nVideoHeight == 0 || a->nVideoWidth == 0 || a->nVideoFrameRate == 0 ||
                          a->nVideoFrameCount == 0)) {
            APP_ERROR("Video height is wrong.\\n");
            return -1;
        }
    }
    if (a->nAudioFlag != 0) {
        const bool bChecked = a->nAudioFlag == 1;
        if (!bChecked && a->szAudioFileName[0] == '\0') {
            APP_ERROR("Audio file name is wrong.\\n");
            return -1;
        }
        const int32_t nCodec = AudioCodecOf(a->eAudioFormat);
        if (!bChecked && nCodec == kNoCodec) {
            APP_ERROR("Audio format is wrong.\\n");
            return -1;
        }
        h->nAudioCodec = static_cast<uint16_t>(nCodec);
        if ((!bChecked && a->nAudioSampleRate == 0) || a->nAudioFrameCount == 0) {
            APP_ERROR("Audio samplerate or framecount is wrong.\\n");
            return -1;
        }
    }
    return 0;
}

