// Helpers shared by the Orvex_App unit tests: temporary files and captured
// standard output.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace apptest {

// Owns a directory that lasts as long as the object and is removed with all it contains. Paths
// taken from it are of no use afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orvex_app_test_XXXXXX";
        const char* p = mkdtemp(tmpl);
        m_path = p ? p : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + m_path + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", m_path.c_str());
    }
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    // Returns the path even if the file could not be opened. Empty bytes give an empty file.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::string path = Path(name);
        // The old file is removed and not overwritten, so a handle still open on it keeps its
        // contents.
        unlink(path.c_str());
        FILE* f = fopen(path.c_str(), "wb");
        if (f) {
            if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        return path;
    }
    bool Exists(const std::string& name) const { return access(Path(name).c_str(), F_OK) == 0; }

  private:
    std::string m_path;
};

// What a shell command prints on standard output.
inline std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    // A command that could not be started gives the same empty text as one that prints nothing.
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// The bytes of a file; empty when it cannot be read.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> b;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// Everything fn prints to standard output.
inline std::string CaptureStdout(const std::function<void()>& fn) {
    // Text still buffered from before would otherwise end up in the capture.
    fflush(stdout);
    FILE* tmp = tmpfile();
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    // Must come before descriptor 1 is restored, or the last output of fn would go to the real
    // standard output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

// Matches do not overlap: "aa" is found twice in "aaaa". The needle must not be empty, since the
// search moves on by its length.
inline int CountOccurrences(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

// A framed line LEVEL : [SOURCE --> N] : "TEXT" (and its newline) with any
// line number N.
inline bool HasLine(const std::string& out, const std::string& level, const std::string& source,
                    const std::string& text) {
    const std::string head = level + " : [" + source + " --> ";
    const std::string tail = "] : \"" + text + "\"\n";
    for (size_t p = out.find(head); p != std::string::npos; p = out.find(head, p + 1)) {
        size_t q = p + head.size();
        const size_t digits = q;
        while (q < out.size() && out[q] >= '0' && out[q] <= '9') ++q;
        // At least one digit is required, and the text must be followed by its closing quote and
        // newline, so a longer message with the same beginning does not match.
        if (q > digits && out.compare(q, tail.size(), tail) == 0) return true;
    }
    return false;
}

} // namespace apptest
