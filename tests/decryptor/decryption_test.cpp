// Varnel::Decryption against files made by the OpenSSL command line.
#include "varnel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// Checks decryption results, exit codes and disk state by encrypting known bytes with the openssl
// program, putting a 32-byte encoded password header in front, and running the decryptor on the
// resulting file. The fixture gives a test its own scratch directory and builds the input there;
// the test then compares the returned code, the file contents, the directory listing and sometimes
// the printed trace or descriptor count. Limits and environment changes that would disturb other
// tests run in a child process or are undone afterwards. The openssl program must be on the PATH,
// with its legacy provider for RC2.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The pass size the expected traces are computed from. If the decryptor's read size changes, this
// must change with it, or the trace comparison and the sizes chosen around the boundary lose their
// meaning.
constexpr std::size_t kPass = 1048576;
const std::string kPassword = "correct horse";

// A file that cannot be opened yields an empty string, just like an empty file. Tests that must
// tell the two apart check fs::exists as well.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns void because ASSERT_TRUE needs that; a failed assertion leaves this helper but does not
// stop the test that called it. Opening with trunc rewrites an existing file in place, so its mode
// and links stay.
void WriteFile(const fs::path& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Deterministic bytes that are not a repeating pattern.
std::string Plaintext(std::size_t n, std::uint32_t seed = 1)
{
    // The same n and seed give the same bytes on each run, which is what lets a test rebuild its
    // expected plaintext. Seed 0 works too, since the added 1 keeps the start value from being
    // zero.
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of a generator modulo 2^32 repeat after short
        // periods; the lowest bit merely alternates.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// The 32-byte password header: password bytes, zero padding, offset added.
std::string Header(const std::string& password, std::uint8_t offset = Varnel::kDefaultHeaderOffset)
{
    // Cuts first, then pads: a 33-byte password would leave its first 32 bytes here, and a 32-byte
    // one leaves no zero terminator at all.
    std::string h = password.substr(0, 32);
    h.resize(32, '\0');
    for (char& c : h) {
        // The sum is made in int and narrowed, so it wraps modulo 256. With offset 0x2A, 's'
        // (0x73) is stored as 0x9D, and 0xE2 gives 0x10C, stored as 0x0C. Going through unsigned
        // char keeps bytes above 0x7F from being taken as negative.
        c = static_cast<char>(static_cast<unsigned char>(c) + offset);
    }
    return h;
}

// Returns the program's exit status, or -1 if it could not be started or was ended by a signal. No
// shell is involved, so a password with spaces arrives as one argument.
int RunProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) {
        // The pointers refer to the strings in args, which outlive the spawn. An argument ends at
        // its first zero byte, whatever length its std::string has.
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // openssl warns about the legacy key derivation on stderr; keep the log clean.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The child gets the current environment, so a variable set with setenv earlier in a test also
    // reaches openssl. The error comes back as the return value, not through errno.
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Open descriptors of this process: a call must close what it opened.
std::size_t OpenFdCount()
{
    // The iterator that walks the directory holds a descriptor of its own and is counted too. The
    // number is therefore useful just for comparing two calls, not as an absolute count.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Type "64" stands for RC2 with a 64-bit key; other values are pasted into an AES name, so "128"
// becomes "-aes-128-cbc".
std::string OpensslCipher(const std::string& type)
{
    if (type == "64") {
        return "-rc2-64-cbc";
    }
    return "-aes-" + type + "-cbc";
}

// Per-test scratch directory in the build tree.
class DecryptorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("varnel-") + info->test_suite_name() + "-" + info->name();
        // Names of parameterized tests contain slashes, which would otherwise turn the scratch
        // directory into nested ones.
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        dir = fs::current_path() / name;
        // A failed earlier run leaves its directory behind, and stale files would upset the tests
        // that list the directory.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        // Keeps the files of a failed test for inspection.
        if (!HasFailure()) {
            fs::remove_all(dir);
        }
    }

    fs::path Path(const std::string& name) const { return dir / name; }

    // Ciphertext of `plain` as `openssl enc -md md5 -nosalt` makes it.
    std::string Encrypt(const std::string& type, const std::string& password,
                        const std::string& plain)
    {
        const fs::path in = Path("enc-in");
        const fs::path out = Path("enc-out");
        // Uses fixed file names, so two calls must not overlap within one test. Threads have to
        // start after their inputs are made.
        WriteFile(in, plain);
        std::vector<std::string> args = {"openssl", "enc", OpensslCipher(type)};
        // RC2 lives in OpenSSL's legacy provider. Naming a provider explicitly stops the default
        // one from loading by itself, and MD5 still has to come from there, so both are named.
        if (type == "64") {
            args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
        }
        // Without a salt, the key and IV depend on the password alone and the output has no salt
        // prefix, so the same input gives the same ciphertext on each run. Padding adds 1 to 16
        // bytes for AES and 1 to 8 for RC2; empty plaintext thus still becomes one full block.
        args.insert(args.end(), {"-md", "md5", "-nosalt", "-pass", "pass:" + password, "-in",
                                 in.string(), "-out", out.string()});
        EXPECT_EQ(RunProgram(args), 0) << "openssl enc " << type;
        std::string body = ReadFile(out);
        // Removes both work files so that later directory listings hold just what the test itself
        // put there.
        fs::remove(in);
        fs::remove(out);
        return body;
    }

    // An encrypted file: header for `password`, then the OpenSSL ciphertext.
    fs::path MakeEncrypted(const std::string& name, const std::string& type,
                           const std::string& password, const std::string& plain)
    {
        const fs::path p = Path(name);
        // The header uses the default offset. Tests for another offset join Header and Encrypt
        // themselves.
        WriteFile(p, Header(password) + Encrypt(type, password, plain));
        return p;
    }

    int Decrypt(const fs::path& in, const fs::path& out, const std::string& password,
                const std::string& type, std::uint8_t offset = Varnel::kDefaultHeaderOffset)
    {
        // A fresh decryptor per call, so nothing held in the object can carry over from one call
        // to the next.
        Varnel::Decryption d(offset);
        return d.AES_256_CBC_decrypt(in.string(), out.string(), password, type);
    }

    fs::path dir;
};

// Concurrent tests index this by k % 3, so the count of entries matters there.
const std::string kTypes[] = {"128", "256", "64"};

// Names in a directory, sorted.
std::vector<std::string> Entries(const fs::path& d)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting makes the result comparable with a literal
    // list and with a later listing.
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------
// Known answers: every cipher, plaintext lengths around the block size and the
// 1 MiB pass, passwords from empty to the full 32 bytes and a non-ASCII one.

struct KnownAnswer {
    std::string type;
    std::size_t size;
    std::string password;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KnownAnswer. It prints the password's length rather than its bytes, which may not be ASCII.
void PrintTo(const KnownAnswer& c, std::ostream* os)
{
    *os << "type " << c.type << ", " << c.size << " bytes, " << c.password.size()
        << "-byte password";
}

// Adds the parameter to the scratch-directory fixture, so a case gets its own directory, named
// after the case.
class KnownAnswerTest : public DecryptorTest, public ::testing::WithParamInterface<KnownAnswer> {};

TEST_P(KnownAnswerTest, DecryptsOpensslOutputToTheOriginal)
{
    const KnownAnswer& c = GetParam();
    // Seeding with the size gives different lengths different content, so output left from another
    // length could not pass as correct.
    const std::string plain = Plaintext(c.size, static_cast<std::uint32_t>(c.size));
    const fs::path in = MakeEncrypted("in.enc", c.type, c.password, plain);
    const fs::path out = Path("out");

    ::testing::internal::CaptureStdout();
    const int result = Decrypt(in, out, c.password, c.type);
    const std::string trace = ::testing::internal::GetCapturedStdout();

    ASSERT_EQ(result, 0);
    // Compares inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ReadFile(out) == plain) << "plaintext differs";

    // One trace per pass of at most 1 MiB, then the empty read that ends the loop.
    std::size_t left = fs::file_size(in) - 32;
    // Builds the trace from the ciphertext length, which includes padding. For 3 * kPass + 5
    // plaintext bytes, AES pads the last 5 to 16, so the trace shows 1048576 three times, then 16,
    // then 0; RC2 shows 8 in place of 16. For kPass - 1 the padding fills the pass exactly, so a
    // single full pass is followed by 0.
    std::string expected;
    while (left > 0) {
        const std::size_t n = left < kPass ? left : kPass;
        expected += "readlen:: " + std::to_string(n) + " ";
        left -= n;
    }
    expected += "readlen:: 0 ";
    EXPECT_EQ(trace, expected);
}

std::vector<KnownAnswer> KnownAnswers()
{
    std::vector<KnownAnswer> v;
    // Lengths just below, at and above the AES block show one padding byte, a whole extra block
    // and a second block. Around kPass, kPass - 16 gives AES ciphertext of exactly one pass, while
    // kPass itself pushes a lone padding block into the second pass.
    const std::size_t sizes[] = {0,         1,     15,       16,       17,          kPass - 17,
                                 kPass - 16, kPass - 1, kPass, kPass + 1, 3 * kPass + 5};
    // The 31-byte password leaves room for one zero terminator in the header, and the 32-byte one
    // leaves none. The last is 10 bytes long, with bytes that wrap when the offset is added.
    const std::string passwords[] = {"", "a", std::string(31, 'q'),
                                     "0123456789abcdefghijklmnopqrstuv", "p\xC3\xA4sswo\xE2\x82\xAC"};
    for (const std::string& t : kTypes) {
        for (std::size_t s : sizes) {
            v.push_back({t, s, kPassword});
        }
        for (const std::string& p : passwords) {
            // Runs a password over a single short pass and over a pass boundary. Per type that
            // makes 11 sizes plus 5 passwords times 2, or 21 cases, and 63 for the three types.
            v.push_back({t, 17, p});
            v.push_back({t, kPass + 1, p});
        }
    }
    return v;
}

std::string KnownAnswerName(const ::testing::TestParamInfo<KnownAnswer>& info)
{
    const KnownAnswer& c = info.param;
    // Test names may hold just letters, digits and underscores, so the password appears by its
    // length. The index keeps names unique, as in "type128_size17_pw0_11".
    std::string pw = c.password == kPassword ? "std" : "pw" + std::to_string(c.password.size());
    return "type" + c.type + "_size" + std::to_string(c.size) + "_" + pw + "_" +
           std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, KnownAnswerTest, ::testing::ValuesIn(KnownAnswers()),
                         KnownAnswerName);

// ---------------------------------------------------------------------------
// Password header check.

struct HeaderCase {
    const char* name;
    std::string headerBytes; // the 32 stored bytes
    std::string password;    // the caller's password (also the key material)
    std::uint8_t offset;     // the decryptor's header offset
    // 0 when the header matches the password, -2 when it does not.
    int expected;
};

// Encodes a header from the bytes it should decode to, including anything behind the first zero.
// "ab\0c" becomes 8B 8C 2A 8D, followed by 28 bytes of 2A.
std::string Raw32(const std::string& decoded, std::uint8_t offset = Varnel::kDefaultHeaderOffset)
{
    std::string h = decoded;
    h.resize(32, '\0');
    for (char& c : h) {
        c = static_cast<char>(static_cast<unsigned char>(c) + offset);
    }
    return h;
}

TEST_F(DecryptorTest, PasswordHeaderDecidesBeforeAnyPlaintextIsWritten)
{
    const std::string full32 = "0123456789abcdefghijklmnopqrstuv";
    // Strings holding a zero byte need an explicit length, since a plain literal would stop at the
    // zero. In the wrapping case 0xE0 + 0xF0 is 0x1D0, stored as 0xD0, and the decoder has to wrap
    // back the same way.
    const HeaderCase cases[] = {
        {"same", Header("secret"), "secret", 0x2A, 0},
        {"case differs", Header("secret"), "Secret", 0x2A, -2},
        {"password is a prefix", Header("secret"), "secre", 0x2A, -2},
        {"password longer", Header("secret"), "secrets", 0x2A, -2},
        {"both empty", Header(""), "", 0x2A, 0},
        {"empty header, password given", Header(""), "x", 0x2A, -2},
        {"empty password, header holds one", Header("x"), "", 0x2A, -2},
        {"full 32 bytes", Header(full32), full32, 0x2A, 0},
        {"full 32 bytes, 31 given", Header(full32), full32.substr(0, 31), 0x2A, -2},
        {"33 bytes never match", Header(full32), full32 + "w", 0x2A, -2},
        {"password with a zero byte", Raw32(std::string("ab\0c", 4)), std::string("ab\0c", 4),
         0x2A, -2},
        {"bytes after the terminator", Raw32(std::string("secret\0junk", 11)), "secret", 0x2A, -2},
        {"header of another offset", Header("secret", 0x2B), "secret", 0x2A, -2},
        {"decryptor set to that offset", Header("secret", 0x2B), "secret", 0x2B, 0},
        {"offset zero", Header("secret", 0), "secret", 0, 0},
        {"offset wraps modulo 256", Header("\xE0\xFF", 0xF0), "\xE0\xFF", 0xF0, 0},
    };
    const std::string plain = Plaintext(1000);
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = Path("in.enc");
        const fs::path out = Path("out");
        // Encrypts with the caller's password, not the one in the header, so the ciphertext fits
        // the call and a -2 can be due to the header alone.
        WriteFile(in, c.headerBytes + Encrypt("256", c.password, plain));
        WriteFile(out, "stale output");
        const std::size_t fds = OpenFdCount();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Decrypt(in, out, c.password, "256", c.offset), c.expected);
        const std::string trace = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(OpenFdCount(), fds) << "a file left open";
        // Checked before reading, because a deleted output would read back as an empty string.
        ASSERT_TRUE(fs::exists(out));
        if (c.expected == 0) {
            EXPECT_TRUE(ReadFile(out) == plain);
        } else {
            // The existing output is left as it was; nothing was read past the header.
            EXPECT_EQ(ReadFile(out), "stale output");
            // An empty trace shows that not even a first pass was attempted after the mismatch.
            EXPECT_EQ(trace, "");
        }
    }
}

TEST_F(DecryptorTest, ShortFileComparesTheHeaderAsRead)
{
    // Missing header bytes are zero before decoding, so they decode to
    // 0 - 0x2A = 0xD6, not to the zero padding of a password.
    const std::string encodedSecret = Header("secret").substr(0, 7); // "secret" and its terminator
    WriteFile(Path("short"), encodedSecret);
    WriteFile(Path("empty"), "");
    EXPECT_EQ(Decrypt(Path("short"), Path("out1"), "secret", "128"), -2);
    EXPECT_FALSE(fs::exists(Path("out1")));
    // With no bytes read, the 32 header positions decode to 0xD6, while an empty password pads to
    // zeros, so even the empty password is refused.
    EXPECT_EQ(Decrypt(Path("empty"), Path("out2"), "", "128"), -2);
    EXPECT_FALSE(fs::exists(Path("out2")));

    // A 32-byte password whose tail is 0xD6 matches a 5-byte file: the header
    // passes, and there is no ciphertext to decrypt.
    const std::string pw = "abcde" + std::string(27, '\xD6');
    WriteFile(Path("five"), Header("abcde").substr(0, 5));
    WriteFile(Path("out3"), "stale output");
    ::testing::internal::CaptureStdout();
    // The header passes because 5 real bytes plus 27 times 0xD6 equal the 32-byte password. What
    // follows is an empty read, and ciphertext without even a padding block counts as
    // undecryptable: -4 rather than success with empty output.
    EXPECT_EQ(Decrypt(Path("five"), Path("out3"), pw, "128"), -4);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "readlen:: 0 ");
    EXPECT_EQ(ReadFile(Path("out3")), "stale output");
}

// ---------------------------------------------------------------------------
// Failures: result code and what is left on disk.

TEST_F(DecryptorTest, InputThatCannotBeOpenedCreatesNoOutput)
{
    EXPECT_EQ(Decrypt(Path("missing.enc"), Path("out"), kPassword, "128"), -1);
    EXPECT_FALSE(fs::exists(Path("out")));
}

TEST_F(DecryptorTest, OutputThatCannotBeOpenedGivesMinusOne)
{
    const fs::path in = MakeEncrypted("in.enc", "128", kPassword, Plaintext(100));
    const std::size_t fds = OpenFdCount();
    // The parent directory is missing, so the output cannot be created although the input opened
    // and its header matched. The descriptor count then shows that this path closes the input
    // again.
    EXPECT_EQ(Decrypt(in, Path("no-such-dir") / "out", kPassword, "128"), -1);
    EXPECT_EQ(OpenFdCount(), fds) << "input left open";
    // The input is still there and intact for a second try.
    EXPECT_EQ(Decrypt(in, Path("out"), kPassword, "128"), 0);
}

TEST_F(DecryptorTest, UnknownTypeOpensNothing)
{
    const fs::path in = MakeEncrypted("in.enc", "128", kPassword, Plaintext(100));
    WriteFile(Path("existing"), "keep me");
    // Near misses of the accepted names: added spaces, a leading zero, a newline, a longer number.
    // They require an exact comparison, not a numeric parse or a prefix match.
    const std::string types[] = {"", "128 ", " 128", "0128", "AES-128", "aes", "1024", "256\n",
                                 "rc2", "6"};
    for (const std::string& t : types) {
        SCOPED_TRACE("type \"" + t + "\"");
        EXPECT_EQ(Decrypt(in, Path("existing"), kPassword, t), -3);
        EXPECT_EQ(ReadFile(Path("existing")), "keep me");
        EXPECT_EQ(Decrypt(in, Path("new"), kPassword, t), -3);
        EXPECT_FALSE(fs::exists(Path("new")));
        // Checked first: a missing input does not turn it into -1.
        EXPECT_EQ(Decrypt(Path("missing"), Path("new"), kPassword, t), -3);
    }
    // The string is three bytes long, with a zero at the end. A comparison through c_str() would
    // see plain "64" and accept it.
    EXPECT_EQ(Decrypt(in, Path("existing"), kPassword, std::string("64\0", 3)), -3);
}

// Ciphertext that passes the header check but cannot be decrypted completely:
// -4, no partial plaintext is left, even where earlier passes had been written,
// and the file that sat at the output path is as it was.
TEST_F(DecryptorTest, UndecryptableCiphertextLeavesTheOutputAsItWas)
{
    struct Case {
        const char* name;
        std::string madeWith;
        std::string readAs;
        std::size_t size;
        std::size_t cut; // bytes dropped from the end of the ciphertext
    };
    // The lengths decide which check fails. 5000 bytes pad to 5008, a multiple of both 16 and 8,
    // so a wrong cipher is noticed by its padding, not by its length. Dropping 1 byte leaves a
    // broken block, while dropping 16 leaves 4992, whole blocks that end in ordinary data. Garbage
    // can end in valid padding by chance, but with fixed password, seed and no salt the outcome is
    // the same on each run; changing one of them may alter it.
    const Case cases[] = {
        {"AES-256 read as AES-128", "256", "128", 5000, 0},
        {"AES-128 read as AES-256", "128", "256", 5000, 0},
        {"RC2 read as AES-128", "64", "128", 5000, 0},
        {"AES-128 read as RC2", "128", "64", 5000, 0},
        {"last byte missing", "128", "128", 5000, 1},
        {"last block missing", "256", "256", 5000, 16},
        {"RC2 last byte missing", "64", "64", 5000, 1},
        {"multi-pass, last byte missing", "256", "256", 2 * kPass + 100, 1},
        {"multi-pass, wrong cipher", "256", "128", 2 * kPass + 100, 0},
        {"empty ciphertext", "128", "128", 0, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = Encrypt(c.madeWith, kPassword, Plaintext(c.size, 7));
        body.resize(body.size() - c.cut);
        // The header matches the password, so the call gets past the -2 check and has to fail in
        // the cipher.
        WriteFile(Path("in.enc"), Header(kPassword) + body);
        WriteFile(Path("out"), "stale output");
        const std::size_t fds = OpenFdCount();
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Decrypt(Path("in.enc"), Path("out"), kPassword, c.readAs), -4);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(OpenFdCount(), fds) << "a file left open";
        EXPECT_EQ(ReadFile(Path("out")), "stale output");
        // Looks for leftovers beside the output, since an unchanged output alone would not reveal
        // an abandoned work file.
        EXPECT_EQ(Entries(dir), (std::vector<std::string>{"in.enc", "out"})) << "a temporary file left";
    }
}

TEST_F(DecryptorTest, MissingLegacyProviderFailsRc2Cleanly)
{
    const std::string plain = Plaintext(3000);
    // Both inputs are made before the variable changes, because the openssl child inherits the
    // environment and needs the legacy module to write RC2.
    const fs::path rc2 = MakeEncrypted("rc2.enc", "64", kPassword, plain);
    const fs::path aes = MakeEncrypted("aes.enc", "128", kPassword, plain);
    fs::create_directories(Path("no-modules"));
    const char* old = std::getenv("OPENSSL_MODULES");
    // Copies the value now, as setenv may invalidate the pointer from getenv. Afterwards old
    // serves just to tell whether the variable was set.
    const std::string saved = old != nullptr ? old : "";
    setenv("OPENSSL_MODULES", Path("no-modules").c_str(), 1);

    EXPECT_EQ(Decrypt(rc2, Path("out-rc2"), kPassword, "64"), -4);
    EXPECT_FALSE(fs::exists(Path("out-rc2")));
    // The wrong password is still told apart, and AES needs no module.
    EXPECT_EQ(Decrypt(rc2, Path("out-rc2"), "other", "64"), -2);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Decrypt(aes, Path("out-aes"), kPassword, "128"), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ReadFile(Path("out-aes")) == plain);

    // An unset variable is removed again rather than set to an empty string, which is not the same
    // state for programs that read it.
    if (old != nullptr) {
        setenv("OPENSSL_MODULES", saved.c_str(), 1);
    } else {
        unsetenv("OPENSSL_MODULES");
    }
    ::testing::internal::CaptureStdout();
    // Decrypts the same file in the same process, so the earlier failure must not have left a
    // lasting mark that blocks RC2 once the module can be found.
    EXPECT_EQ(Decrypt(rc2, Path("out-rc2"), kPassword, "64"), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ReadFile(Path("out-rc2")) == plain);
}

// Runs `body` in a child process (for resource limits that must not touch the
// test runner) and returns its result code.
template <typename F>
int InChild(F body)
{
    // Fork copies whatever stdout still has buffered; flushing first lets the child start with an
    // empty buffer.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        // Keep the child's traces out of the test log.
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        // Leaves at once, without the runner's exit handlers or destructors. An exit status
        // carries 8 bits, so -4 goes out as 252 and the parent's cast to signed char turns it back
        // into -4.
        _exit(static_cast<unsigned char>(body()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) {
        // Lies outside the range of a signed char, so a child ended by a signal cannot be mistaken
        // for one that returned a code.
        return 1000;
    }
    return static_cast<signed char>(WEXITSTATUS(status));
}

TEST_F(DecryptorTest, WriteErrorLeavesNoOutput)
{
    const std::string plain = Plaintext(kPass + 5000);
    const fs::path in = MakeEncrypted("in.enc", "128", kPassword, plain);
    const fs::path out = Path("out");
    // Writes past 64 KiB fail (EFBIG), as on a full disk.
    const int result = InChild([&] {
        // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it makes the
        // write fail with EFBIG, which the decryptor can then report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{65536, 65536};
        setrlimit(RLIMIT_FSIZE, &limit);
        return Decrypt(in, out, kPassword, "128");
    });
    EXPECT_EQ(result, -4);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(Entries(dir), (std::vector<std::string>{"in.enc"})) << "a temporary file left";

    // Small output that fits the limit only fails when flushed at the close.
    const fs::path small = MakeEncrypted("small.enc", "128", kPassword, Plaintext(3000));
    const int smallResult = InChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        // The plaintext is 3000 bytes against a limit of 1000, so it cannot reach the disk whole.
        // The error has to be noticed even if it first shows up at the close.
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        return Decrypt(small, out, kPassword, "128");
    });
    EXPECT_EQ(smallResult, -4);
    EXPECT_FALSE(fs::exists(out));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That test is nested
// in its own #if because a compiler without __has_feature could not parse the call.
#define VARNEL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNEL_UNDER_ASAN 1
#endif
#endif

TEST_F(DecryptorTest, BuffersThatCannotBeAllocatedLeaveTheOutputAsItWas)
{
#ifdef VARNEL_UNDER_ASAN
    GTEST_SKIP() << "address space limits do not work under AddressSanitizer";
#else
    const fs::path in = MakeEncrypted("in.enc", "128", kPassword, Plaintext(100));
    const fs::path out = Path("out");
    WriteFile(out, "stale output");
    // The probe exits with 10 plus the result, so -4 arrives as 6. Its own set-up failures exit
    // with 97 to 99 and cannot look like the expected result.
    EXPECT_EQ(RunProgram({VARNEL_ALLOC_PROBE, in.string(), out.string(), kPassword, "128"}), 10 - 4);
    EXPECT_EQ(ReadFile(out), "stale output");
    // The same call with room to spare succeeds.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Decrypt(in, out, kPassword, "128"), 0);
    ::testing::internal::GetCapturedStdout();
#endif
}

// ---------------------------------------------------------------------------
// The C entry points.

TEST_F(DecryptorTest, CExportRejectsNullAndOutOfRangeArgumentsWithoutTouchingFiles)
{
    const fs::path in = MakeEncrypted("in.enc", "128", kPassword, Plaintext(100));
    // Named strings keep the memory behind the raw pointers i and o alive for the whole test;
    // c_str() of a temporary would dangle.
    const std::string inS = in.string();
    const std::string outS = Path("out").string();
    WriteFile(outS, "keep me");
    const char* i = inS.c_str();
    const char* o = outS.c_str();
    const char* p = kPassword.c_str();
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt(nullptr, o, p, "128"), -1);
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt(i, nullptr, p, "128"), -1);
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt(i, o, nullptr, "128"), -1);
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt(i, o, p, nullptr), -1);
    // The offset parameter is an int but has to fit one byte. -1 and 256 are the nearest values
    // outside 0 to 255 and must be refused, not wrapped to 255 and 0.
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt_with_offset(i, o, p, "128", -1), -1);
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt_with_offset(i, o, p, "128", 256), -1);
    EXPECT_EQ(ReadFile(outS), "keep me");
    EXPECT_TRUE(fs::exists(in));
}

TEST_F(DecryptorTest, CExportMatchesTheClass)
{
    const std::string plain = Plaintext(5000);
    const fs::path in = MakeEncrypted("in.enc", "256", kPassword, plain);
    const fs::path other = Path("other.enc");
    // Stored with offset 0x11, the leading 'c' (0x63) becomes 0x74, which the default offset
    // decodes to 0x4A. The plain export therefore returns -2 for this file, and the one that takes
    // the offset succeeds.
    WriteFile(other, Header(kPassword, 0x11) + Encrypt("256", kPassword, plain));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt(in.c_str(), Path("a").c_str(), kPassword.c_str(), "256"), 0);
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt(in.c_str(), Path("b").c_str(), "nope", "256"), -2);
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt(other.c_str(), Path("c").c_str(), kPassword.c_str(), "256"),
              -2);
    EXPECT_EQ(Varnel_AES_256_CBC_decrypt_with_offset(other.c_str(), Path("d").c_str(),
                                                     kPassword.c_str(), "256", 0x11),
              0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ReadFile(Path("a")) == plain);
    EXPECT_TRUE(ReadFile(Path("d")) == plain);
}

TEST_F(DecryptorTest, ConcurrentCallsOnDifferentFiles)
{
    std::vector<std::string> plains;
    for (int k = 0; k < 6; ++k) {
        // Seed and length differ per file, so output that got mixed up between threads would not
        // match. Six files over three types use each cipher twice.
        plains.push_back(Plaintext(kPass / 2 + static_cast<std::size_t>(k) * 777, static_cast<std::uint32_t>(k)));
        MakeEncrypted("in" + std::to_string(k), kTypes[k % 3], kPassword, plains.back());
    }
    // Starts at 99, which is not a result the test expects, so a thread that never stored its
    // result shows up as a failure.
    std::vector<int> results(plains.size(), 99);
    ::testing::internal::CaptureStdout();
    {
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < plains.size(); ++k) {
            // Takes k by value because the loop moves on while the thread runs. The rest is shared
            // by reference: the threads write different elements of results, and the joins come
            // before it is read.
            threads.emplace_back([&, k] {
                Varnel::Decryption d;
                results[k] = d.AES_256_CBC_decrypt(Path("in" + std::to_string(k)).string(),
                                                   Path("out" + std::to_string(k)).string(),
                                                   kPassword, kTypes[k % 3]);
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    ::testing::internal::GetCapturedStdout();
    for (std::size_t k = 0; k < plains.size(); ++k) {
        EXPECT_EQ(results[k], 0) << k;
        EXPECT_TRUE(ReadFile(Path("out" + std::to_string(k))) == plains[k]) << k;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Nothing that existed before a call is lost: an output that is an input is
// refused, a failed call leaves the file at the output path as it was, and
// a symbolic link at the output path is followed to the file it names.

namespace {

// Every regular file of the directory (links not followed) with its bytes;
// symbolic links with their targets.
std::vector<std::pair<std::string, std::string>> Snapshot(const fs::path& d)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : Entries(d)) {
        const fs::path p = d / name;
        // Must come first, because is_regular_file follows links and would record a link as an
        // ordinary file. Storing the link's target shows whether a call replaced the link itself,
        // and works for a dangling link too.
        if (fs::is_symlink(p)) {
            files.emplace_back(name, "-> " + fs::read_symlink(p).string());
        } else if (fs::is_regular_file(p)) {
            files.emplace_back(name, ReadFile(p));
        } else {
            // Contents of subdirectories are not recorded; a caller that cares takes a second
            // snapshot of the subdirectory.
            files.emplace_back(name, "(directory)");
        }
    }
    return files;
}

} // namespace

TEST_F(DecryptorTest, NoFileThatExistedIsLost)
{
    // One and a half passes long, so a failing cipher or a cut end is met after a first full pass
    // has already been read.
    const std::string plain = Plaintext(3 * kPass / 2, 3);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setup; // makes in.enc and whatever sits at out
        std::string in, out, password, type;
        int expected;
        // The path is relative to the case directory and names the file behind the link, not the
        // link.
        const char* replaced; // the file that then holds the plaintext, or null
    };
    // Made once and copied into the cases, which saves starting openssl for each of them.
    const std::string kGood = Header(kPassword) + Encrypt("256", kPassword, plain);
    const auto Enc = [&](const fs::path& d) { WriteFile(d / "in.enc", kGood); };
    const auto EncAndOut = [&](const fs::path& d) {
        Enc(d);
        WriteFile(d / "out", "the previous output");
    };
    // The first four cases reach one file by two names. A hard link has a path of its own and is
    // no symbolic link, so comparing or resolving paths would not find it; the files' identity
    // must be compared. The cases that return 0 expect the link to stay and its target to receive
    // the plaintext.
    const Case cases[] = {
        {"output is the input", Enc, "in.enc", "in.enc", kPassword, "256", -1, nullptr},
        {"output is a symbolic link to the input",
         [&](const fs::path& d) { Enc(d); fs::create_symlink("in.enc", d / "out"); },
         "in.enc", "out", kPassword, "256", -1, nullptr},
        {"output is a hard link to the input",
         [&](const fs::path& d) { Enc(d); fs::create_hard_link(d / "in.enc", d / "out"); },
         "in.enc", "out", kPassword, "256", -1, nullptr},
        {"input is a symbolic link to the output",
         [&](const fs::path& d) { EncAndOut(d); fs::create_symlink("out", d / "link"); },
         "link", "out", kPassword, "256", -1, nullptr},
        {"wrong password", EncAndOut, "in.enc", "out", "wrong", "256", -2, nullptr},
        {"unknown type", EncAndOut, "in.enc", "out", kPassword, "512", -3, nullptr},
        {"made with another cipher", EncAndOut, "in.enc", "out", kPassword, "128", -4, nullptr},
        {"truncated ciphertext",
         [&](const fs::path& d) {
             // Five bytes fewer end the ciphertext in the middle of a block, in the second pass.
             WriteFile(d / "in.enc", kGood.substr(0, kGood.size() - 5));
             WriteFile(d / "out", "the previous output");
         },
         "in.enc", "out", kPassword, "256", -4, nullptr},
        {"input is a directory",
         [&](const fs::path& d) { fs::create_directory(d / "in.enc"); WriteFile(d / "out", "x"); },
         "in.enc", "out", kPassword, "256", -1, nullptr},
        {"output is a symbolic link to a file",
         [&](const fs::path& d) { EncAndOut(d); fs::create_symlink("out", d / "link"); },
         "in.enc", "link", kPassword, "256", 0, "out"},
        {"output is a symbolic link to a file, wrong password",
         [&](const fs::path& d) { EncAndOut(d); fs::create_symlink("out", d / "link"); },
         "in.enc", "link", "wrong", "256", -2, nullptr},
        {"output is a chain of links to a file in another directory",
         [&](const fs::path& d) {
             Enc(d);
             fs::create_directory(d / "sub");
             WriteFile(d / "sub" / "target", "old");
             // A relative target is resolved from the link's own directory, so l2 leads to l1 and
             // from there to sub/target.
             fs::create_symlink("sub/target", d / "l1");
             fs::create_symlink("l1", d / "l2");
         },
         "in.enc", "l2", kPassword, "256", 0, "sub/target"},
        {"output is a dangling symbolic link",
         [&](const fs::path& d) { Enc(d); fs::create_symlink("new-target", d / "link"); },
         "in.enc", "link", kPassword, "256", 0, "new-target"},
        {"existing output", EncAndOut, "in.enc", "out", kPassword, "256", 0, "out"},
    };
    // Wraps the class and the C export in one signature, so both go through the same cases and
    // have to agree on codes and on the files left behind.
    const std::function<int(const std::string&, const std::string&, const std::string&,
                            const std::string&)>
        callers[] = {
            [](const std::string& i, const std::string& o, const std::string& p, const std::string& t) {
                Varnel::Decryption d;
                return d.AES_256_CBC_decrypt(i, o, p, t);
            },
            [](const std::string& i, const std::string& o, const std::string& p, const std::string& t) {
                return Varnel_AES_256_CBC_decrypt(i.c_str(), o.c_str(), p.c_str(), t.c_str());
            },
        };
    int nCaller = 0;
    for (const auto& call : callers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(nCaller == 0 ? "class: " : "C export: ") + c.name);
            const fs::path d = Path("case");
            // The previous case may have left links or a directory under the same names, so each
            // case starts from an empty directory.
            fs::remove_all(d);
            fs::create_directories(d);
            c.setup(d);
            auto before = Snapshot(d);
            auto sub = fs::exists(d / "sub") ? Snapshot(d / "sub") : decltype(before){};
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(call((d / c.in).string(), (d / c.out).string(), c.password, c.type), c.expected);
            ::testing::internal::GetCapturedStdout();
            if (c.replaced != nullptr) {
                EXPECT_TRUE(ReadFile(d / c.replaced) == plain);
                const std::string szTarget = fs::path(c.replaced).filename().string();
                // Turns the earlier snapshot into the expected one by changing just the replaced
                // file. For "sub/target" that is the entry "target" in the subdirectory's list,
                // and for "out" the entry in the main list.
                for (auto& f : fs::path(c.replaced).has_parent_path() ? sub : before) {
                    if (f.first == szTarget) {
                        f.second = plain;
                    }
                }
                // Covers the dangling link: new-target did not exist before, so the loop above
                // found nothing to change and the entry is added. Sorting restores the order that
                // Snapshot produces.
                if (!fs::path(c.replaced).has_parent_path() && c.replaced != std::string("out") &&
                    !fs::exists(d / "sub")) {
                    before.emplace_back(c.replaced, plain);
                    std::sort(before.begin(), before.end());
                }
            }
            // Also catches surplus files and a link that was swapped for a regular file, since
            // names, contents and link targets must agree.
            EXPECT_TRUE(Snapshot(d) == before) << "files at the paths changed";
            if (fs::exists(d / "sub")) {
                EXPECT_TRUE(Snapshot(d / "sub") == sub) << "files of the link's directory changed";
            }
        }
        ++nCaller;
    }
}

TEST_F(DecryptorTest, OutputModes)
{
    const fs::path in = MakeEncrypted("in.enc", "128", kPassword, Plaintext(100));
    ::testing::internal::CaptureStdout();
    // Plaintext of an encrypted file: a new output is for its owner only.
    EXPECT_EQ(Decrypt(in, Path("new"), kPassword, "128"), 0);
    WriteFile(Path("shared"), "old");
    // Sets the mode explicitly, as the one given at creation depends on the umask of whoever runs
    // the tests.
    fs::permissions(Path("shared"), fs::perms(0644));
    // A replaced output keeps the mode it had.
    EXPECT_EQ(Decrypt(in, Path("shared"), kPassword, "128"), 0);
    ::testing::internal::GetCapturedStdout();
    // Masking with perms::all keeps the nine read, write and execute bits and leaves special bits
    // out of the comparison.
    EXPECT_EQ(fs::status(Path("new")).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(Path("shared")).permissions() & fs::perms::all, fs::perms(0644));
}
