/*
 * Orvex_App (libOrvex_App.so): one call muxes a raw video elementary stream
 * and/or a raw audio elementary stream into one MP4 file.
 *
 * Video: H.264 Annex B byte stream ("H264"), H.265/HEVC Annex B byte stream
 * ("H265") or Motion JPEG ("MJPEG").
 * Audio: AAC-LC in ADTS frames ("AAC_LC"), headerless G.711 u-law ("ULAW")
 * or A-law ("ALAW").
 *
 * A flag of 1 switches a stream on, 0 leaves it out. nVideoFrameRate is
 * frames per second times 1000 (29.97 fps is 29970); width and height are the
 * picture's. With a video flag of 1 the video frames are counted from the file
 * and nVideoFrameCount is ignored (pass 0); nAudioLength is always measured
 * (pass 0). nAudioFrameCount is the number of audio frames (ADTS frames;
 * G.711: blocks of 1024 bytes), used to size the buffers: it must not be 0
 * when there is audio and video; with no video the file length is used
 * instead. nFrameCountFactor scales the counted video frames for buffer
 * sizing; 0 or less means 100. The output name must contain ".mp4".
 *
 * Returns 0 when the file was written, -1 on any failure (the reason is
 * printed on standard output). Not reentrant: calls must not overlap within
 * one process.
 *
 * On disk: the output path is opened for writing first, so a file the caller
 * may not write is refused. The MP4 is written to OUT.mp4.orvex-XXXXXX beside
 * the output and takes its place at the end; a replaced file keeps its owner,
 * group, mode and hard links. After -1 a file that sat at the output path is
 * as it was and the temporary file is gone; without one, what was muxed stays
 * under the output name. A process killed midway leaves the old file and the
 * temporary file (the library installs no signal handler).
 *
 * Valid C and C++.
 */
#ifndef ORVEX_APP_H
#define ORVEX_APP_H

#ifdef __cplusplus
extern "C" {
#endif

int Create_MP4(int nVideoFlag, const char* szVideoFileName, const char* szVideoFormat, int nVideoWidth,
               int nVideoHeight, int nVideoFrameRate, int nVideoFrameCount, int nAudioFlag,
               const char* szAudioFileName, const char* szAudioFormat, int nAudioSampleRate,
               int nAudioFrameCount, int nAudioLength, const char* szOutputFileName, int nFrameCountFactor);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_APP_H */
