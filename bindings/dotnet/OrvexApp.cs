// OrvexApp.dll: the .NET face of libOrvex_App, whose one export Create_MP4
// muxes a raw video stream (H.264 Annex B, Motion JPEG) and/or a raw audio
// stream (AAC-LC in ADTS, G.711 u-law / A-law) into one MP4 file.
//
// Strings are marshalled as narrow strings in the ANSI code page (UTF-8 under
// mono on Linux). A character with no ANSI form raises ArgumentException
// instead of being replaced by a look-alike, which could turn one path into
// another.
//
// Finding the native library: DllImport("Orvex_App") resolves to
// libOrvex_App.so on Linux (Orvex_App.dll on Windows); the build writes
// OrvexApp.dll.config beside the assembly with the library's soname, which
// has to be on the host's loader path (LD_LIBRARY_PATH or a directory known
// to ld.so). A host can point the map at a fixed place instead:
//   <configuration><dllmap dll="Orvex_App" target="/path/to/libOrvex_App.so"/></configuration>
//
// Create_MP4 is not reentrant: calls must not overlap within one process.
using System.Runtime.InteropServices;

namespace Orvex
{
    public static class OrvexApp
    {
        // Returns 0 when the file was written, -1 on any failure (the reason is
        // printed on standard output). Formats: "H264" or "MJPEG"; "AAC_LC",
        // "ULAW" or "ALAW". A flag of 1 switches a stream on, 0 leaves it out.
        // nVideoFrameRate is frames per second times 1000. nAudioFrameCount is
        // the number of audio frames (ADTS frames; G.711: 1024-byte blocks),
        // needed when there is video too; the other counts are measured from the
        // files (pass 0). nFrameCountFactor 0 means 100. The output name must
        // contain ".mp4".
        [DllImport("Orvex_App", EntryPoint = "Create_MP4", CallingConvention = CallingConvention.Cdecl,
                   CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true,
                   ExactSpelling = true)]
        public static extern int Create_MP4(int nVideoFlag, string szVideoFileName, string szVideoFormat,
                                            int nVideoWidth, int nVideoHeight, int nVideoFrameRate,
                                            int nVideoFrameCount, int nAudioFlag, string szAudioFileName,
                                            string szAudioFormat, int nAudioSampleRate, int nAudioFrameCount,
                                            int nAudioLength, string szOutputFileName, int nFrameCountFactor);
    }
}
