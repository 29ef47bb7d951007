// Checks of the inputs that a run makes before it creates its output, and the
// ones it makes on each frame: finite regular files, argument ranges, video
// that holds pictures, and an AAC stream that keeps one configuration. Each
// check that refuses prints its own ERROR line.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Picture size and frame rate a track header and its durations can carry:
// width and height 1 to 65535, frames per second x 1000 from 1 to 1000000
// (up to 1000 frames per second, every frame at least a millisecond).
constexpr int32_t kMaxVideoDimension = 65535;
constexpr int32_t kMaxVideoFrameRate = 1000000;

// -1 when the video input is not a regular file (a device, FIFO, socket or
// directory would be counted for ever or block) or a non-zero size or rate is
// out of range; 0 otherwise.
int CheckVideoInput(const char* szPath, int32_t nWidth, int32_t nHeight, int32_t nFrameRate);
// -1 when the audio input exists but is not a regular file.
int CheckAudioInput(const char* szPath);
// -1 when the output is the same file as a given input.
int CheckOutputIsNoInput(const char* szOutput, const char* szVideo, const char* szAudio);

struct CodecRow;

// -1 when the video file of the row's coding holds no picture: an Annex B
// stream without a picture behind the parameter sets its coding needs
// (codec_row.h: ScanUnitForPicture), Motion JPEG whose first picture (from its
// first FF D8 on; bytes in front are skipped) has no frame header. Also -1 for
// an Annex B stream whose first NAL unit is of another coding than given.
int CheckVideoHasPicture(const char* szPath, const CodecRow* pRow);

// The AAC configuration is the first ADTS header's: takes its sampling rate
// into *pnSampleRate (an INFO line when the argument differed). -1 for a
// header with a reserved sampling frequency index. Reads from the start of
// the file and leaves it there.
int AdoptAdtsSampleRate(FILE* pFile, int32_t* pnSampleRate);
