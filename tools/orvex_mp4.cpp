// orvex-mp4: the command line over Create_MP4 of libOrvex_App.so.
#include "orvex_app.h"
#include "orvex_mp4_probe.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    using namespace orvex_cli;
    CliOptions opts;
    std::string error;
    switch (ParseCommandLine(argc, argv, &opts, &error)) {
    case ParseOutcome::Help:
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    case ParseOutcome::Error:
        std::fprintf(stderr, "orvex-mp4: %s\nTry 'orvex-mp4 --help'.\n", error.c_str());
        return 1;
    case ParseOutcome::Run:
        break;
    }
    CreateArgs a;
    if (!ResolveArgs(opts, &a, &error)) {
        std::fprintf(stderr, "orvex-mp4: %s\n", error.c_str());
        return 1;
    }
    std::fprintf(stderr, "orvex-mp4: %s\n", DescribeArgs(a).c_str());
    const int nResult =
        Create_MP4(a.nVideoFlag, a.szVideoFileName.c_str(), a.szVideoFormat.c_str(), a.nVideoWidth, a.nVideoHeight,
                   a.nVideoFrameRate, a.nVideoFrameCount, a.nAudioFlag, a.szAudioFileName.c_str(),
                   a.szAudioFormat.c_str(), a.nAudioSampleRate, a.nAudioFrameCount, a.nAudioLength,
                   a.szOutputFileName.c_str(), a.nFrameCountFactor);
    std::fflush(stdout);
    if (nResult != 0) {
        std::fprintf(stderr, "orvex-mp4: Create_MP4 failed (%d); its log above says why\n", nResult);
        return 1;
    }
    std::fprintf(stderr, "orvex-mp4: wrote %s\n", a.szOutputFileName.c_str());
    return 0;
}
