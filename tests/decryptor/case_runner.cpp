// varnel_case_runner CASES OUTDIR SUFFIX RESULTS: the native twin of
// VarnelCheck.cs. Runs each case through Varnel::Decryption (the C export where
// a case passes a null string) and writes one "id result" line per case.
#include "varnel.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        return 2;
    }
    std::ifstream cases(argv[1], std::ios::binary);
    std::ofstream results(argv[4], std::ios::binary);
    std::string line;
    Varnel::Decryption decryption;
    while (std::getline(cases, line)) {
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            f.push_back(field);
        }
        f.resize(4);
        const std::string outFile = std::string(argv[2]) + "/" + f[0] + "." + argv[3];
        int result;
        if (f[1] == "<null>" || f[2] == "<null>" || f[3] == "<null>") {
            auto arg = [](const std::string& s) { return s == "<null>" ? nullptr : s.c_str(); };
            result = Varnel_AES_256_CBC_decrypt(arg(f[1]), outFile.c_str(), arg(f[2]), arg(f[3]));
        } else {
            result = decryption.AES_256_CBC_decrypt(f[1], outFile, f[2], f[3]);
        }
        results << f[0] << ' ' << result << '\n';
    }
    return results.good() ? 0 : 1;
}
