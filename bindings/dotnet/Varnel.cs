// Varnel.dll: the .NET face of libVarnel, the password-checked file decryptor.
//
// The class calls the C export Varnel_AES_256_CBC_decrypt of the native
// library. Strings are marshalled as narrow strings in the ANSI code page
// (UTF-8 under mono on Linux). A character with no ANSI form raises
// ArgumentException instead of being replaced by a look-alike, which could
// turn a path or a password into another one.
//
// Finding the native library: DllImport("VarnelNative") resolves to
// VarnelNative.dll on Windows, found beside this assembly (the native DLL
// has its own name so that it and the managed Varnel.dll can share one
// folder). Under mono on Linux the build writes Varnel.dll.config beside the
// assembly, mapping it to the soname libVarnel.so.0, which has to be on the
// host's loader path (LD_LIBRARY_PATH or a directory known to ld.so). A host
// can point the map at a fixed place instead:
//   <configuration><dllmap dll="VarnelNative" target="/path/to/libVarnel.so.0"/></configuration>
//
// Results, and what they leave on disk (as varnel.h states them):
//   0  decrypted; the output holds the whole plaintext (a replaced file keeps
//      its owner, group and mode; a new one has mode 0600)
//  -1  a null argument, a file that cannot be opened (an output the system
//      refuses for writing, such as a file the caller may not write), or the
//      output is the input; no file created or changed
//  -2  wrong password; no file created or changed
//  -3  unknown decryption type; no file touched
//  -4  decryption, a read or a write failed; no new file is left and a file
//      that sat at the output path is kept as it was
// A host process killed during a call leaves the temporary file OUT.varnel-XXXXXX
// (plaintext) beside the output; the library removes it on every return.
// The header stores the password itself: it guards against mistakes, not
// against an attacker holding the file.
using System.Runtime.InteropServices;

namespace Varnel
{
    public class Decryption
    {
        public Decryption()
        {
        }

        // decryptionType: "128" AES-128-CBC, "256" AES-256-CBC, "64" RC2-64-CBC.
        public int AES_256_CBC_decrypt(string inFile, string outFile, string password, string decryptionType)
        {
            return NativeMethods.Varnel_AES_256_CBC_decrypt(inFile, outFile, password, decryptionType);
        }

        private static class NativeMethods
        {
            [DllImport("VarnelNative", EntryPoint = "Varnel_AES_256_CBC_decrypt",
                       CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                       BestFitMapping = false, ThrowOnUnmappableChar = true, ExactSpelling = true)]
            internal static extern int Varnel_AES_256_CBC_decrypt(string inFile, string outFile,
                                                                  string password, string decryptionType);
        }
    }
}
