/* A host of the installed Orvex package: muxes raw streams through
 * Create_MP4, decrypts a file through Varnel and names a status of the
 * muxer core.
 *
 * usage: host VIDEO.h264 WIDTH HEIGHT FPS AUDIO.aac RATE AAC_FRAMES OUT.mp4 ENCRYPTED PASSWORD PLAIN_OUT
 * Exit status 0 when every call succeeded. */
#include <orvex_app.h>
#include <orvex_muxer.h>
#include <varnel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 12) {
        fprintf(stderr, "host: 11 arguments expected\n");
        return 2;
    }
    const int nMux = Create_MP4(1, argv[1], "H264", atoi(argv[2]), atoi(argv[3]), atoi(argv[4]) * 1000, 0, 1,
                                argv[5], "AAC_LC", atoi(argv[6]), atoi(argv[7]), 0, argv[8], 0);
    const int nDecrypt = Varnel_AES_256_CBC_decrypt(argv[9], argv[11], argv[10], "256");
    const char* szStatus = Orvex_StatusText(MUX_ERR_OUTBUF);
    fflush(stdout);
    fprintf(stderr, "host: Create_MP4 %d, Varnel %d, status text %s\n", nMux, nDecrypt, szStatus);
    return nMux == 0 && nDecrypt == 0 && strcmp(szStatus, "MUX_ERR_OUTBUF") == 0 ? 0 : 1;
}
