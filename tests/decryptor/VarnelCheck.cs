// Runs a list of decryption cases through Varnel.dll (the .NET binding) and
// writes one "id result" line per case, so the script can compare with the
// native runner on the same files.
// Usage: mono VarnelCheck.exe CASES OUTDIR SUFFIX RESULTS
// CASES: UTF-8 lines "id<TAB>inFile<TAB>password<TAB>type"; "<null>" stands
// for a null string. The output of case id is OUTDIR/id.SUFFIX.
using System;
using System.IO;
using System.Text;

public static class VarnelCheck
{
    static string Arg(string field)
    {
        return field == "<null>" ? null : field;
    }

    public static int Main(string[] args)
    {
        if (args.Length != 4)
        {
            Console.Error.WriteLine("usage: VarnelCheck.exe CASES OUTDIR SUFFIX RESULTS");
            return 2;
        }
        var decryption = new Varnel.Decryption();
        var results = new StringBuilder();
        foreach (string line in File.ReadAllLines(args[0], new UTF8Encoding(false)))
        {
            if (line.Length == 0)
                continue;
            string[] f = line.Split('\t');
            string outFile = Path.Combine(args[1], f[0] + "." + args[2]);
            int result = decryption.AES_256_CBC_decrypt(Arg(f[1]), outFile, Arg(f[2]), Arg(f[3]));
            results.Append(f[0]).Append(' ').Append(result).Append('\n');
        }
        File.WriteAllText(args[3], results.ToString());
        return 0;
    }
}
