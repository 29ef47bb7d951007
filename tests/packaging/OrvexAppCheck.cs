// OrvexApp.dll under mono: muxes raw streams through Create_MP4 and checks
// the results of a good call and of refused ones.
//
// usage: mono OrvexAppCheck.exe VIDEO.h264 WIDTH HEIGHT FPS AUDIO.aac RATE AAC_FRAMES WORKDIR
using System;
using System.IO;
using Orvex;

static class OrvexAppCheck
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (!ok)
        {
            failures++;
            Console.Error.WriteLine("FAIL: " + what);
        }
    }

    static int Main(string[] a)
    {
        string video = a[0], audio = a[4], work = a[7];
        int width = int.Parse(a[1]), height = int.Parse(a[2]), fps = int.Parse(a[3]);
        int rate = int.Parse(a[5]), aacFrames = int.Parse(a[6]);

        string both = Path.Combine(work, "dotnet both.mp4");
        int r = OrvexApp.Create_MP4(1, video, "H264", width, height, fps * 1000, 0, 1, audio, "AAC_LC", rate,
                                    aacFrames, 0, both, 0);
        Check(r == 0, "video and audio: Create_MP4 returned " + r);
        Check(File.Exists(both) && new FileInfo(both).Length > 1000, "video and audio: no MP4 written");

        string audioOnly = Path.Combine(work, "dotnet-audio.mp4");
        r = OrvexApp.Create_MP4(0, "", "", 0, 0, 0, 0, 1, audio, "AAC_LC", rate, 0, 0, audioOnly, 0);
        Check(r == 0, "audio only: Create_MP4 returned " + r);

        // Refusals come back as -1 and create nothing.
        string noExt = Path.Combine(work, "dotnet-out.mov");
        r = OrvexApp.Create_MP4(1, video, "H264", width, height, fps * 1000, 0, 0, "", "", 0, 0, 0, noExt, 0);
        Check(r == -1 && !File.Exists(noExt), "output without .mp4: returned " + r);
        r = OrvexApp.Create_MP4(1, video, "VP9", width, height, fps * 1000, 0, 0, "", "", 0, 0, 0,
                                Path.Combine(work, "dotnet-vp9.mp4"), 0);
        Check(r == -1, "unknown video format: returned " + r);

        // A path that has no narrow form is refused before the native call.
        bool threw = false;
        try
        {
            OrvexApp.Create_MP4(0, "", "", 0, 0, 0, 0, 1, audio, "AAC_LC", rate, 0, 0,
                                Path.Combine(work, "\ud800.mp4"), 0);
        }
        catch (ArgumentException)
        {
            threw = true;
        }
        Check(threw, "a lone surrogate in the path is not refused");

        Console.Error.WriteLine(failures == 0 ? "OrvexAppCheck: all passed" : "OrvexAppCheck: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
