// The output file of a decryption over the shared replacement policy
// (replace_file.h); the platform layer (platform.h) makes every call into the
// operating system.
#include "output_file.h"

#include <cerrno>

#include "platform.h"

namespace Varnel {
namespace {

// Plaintext: private from the first byte, and no partial result is kept.
constexpr ReplacePolicy kPlaintextOutput = {".varnel-", 1, 0};

} // namespace

bool IdOfOpenFile(std::FILE* pFile, FileId* pId)
{
    PlatformFileInfo st;
    if (!PlatformStatFile(pFile, &st) || !st.bIdentified) {
        return false;
    }
    pId->nDev = st.nVolume;
    pId->nIno = st.nIndex;
    return true;
}

bool PathIsFile(const std::string& szPath, const FileId& id)
{
    return PlatformPathIs(szPath.c_str(), id.nDev, id.nIno);
}

bool IsDirectoryFile(std::FILE* pFile)
{
    PlatformFileInfo st;
    return !PlatformStatFile(pFile, &st) || st.bDirectory;
}

OutputFile::OutputFile()
{
    m_stFile.stPolicy = kPlaintextOutput;
    m_stFile.nInputs = 0;
    m_stFile.pfnTemp = nullptr;
    m_stFile.pTempUser = nullptr;
    ReplaceFileReset(&m_stFile);
}

OutputFile::~OutputFile()
{
    if (m_pFile != nullptr && !m_bStdout) {
        std::fclose(m_pFile);
    }
    if (m_bOpen) {
        ReplaceFileFinish(&m_stFile, false);
    }
}

OutputStatus OutputFile::OpenStandardOutput()
{
    // Plaintext byte for byte.
    PlatformBinaryStdout();
    m_pFile = stdout;
    m_bStdout = true;
    return OutputStatus::Ok;
}

OutputStatus OutputFile::Open(const std::string& szPath, const FileId& input, TempFileFn pfnTemp, void* pUser)
{
    m_stFile.pfnTemp = pfnTemp;
    m_stFile.pTempUser = pUser;
    ReplaceFileNoteInput(&m_stFile, input.nDev, input.nIno);
    const ReplaceOpen eOpened = ReplaceFileOpen(&m_stFile, szPath.c_str(), false, &m_pFile);
    errno = m_stFile.nErrno;
    switch (eOpened) {
    case kReplaceOpened:
        m_bOpen = true;
        return OutputStatus::Ok;
    case kReplaceIsInput: return OutputStatus::IsInput;
    case kReplaceFailed: return OutputStatus::Failed;
    default: return OutputStatus::Refused;
    }
}

OutputStatus OutputFile::Commit(const FileId& /*input: noted at the open*/)
{
    if (std::fflush(m_pFile) != 0) { // late write errors (a full disk) surface here
        return OutputStatus::Failed;
    }
    if (m_bStdout) {
        return std::ferror(m_pFile) ? OutputStatus::Failed : OutputStatus::Ok;
    }
    std::FILE* pFile = m_pFile;
    m_pFile = nullptr;
    if (std::fclose(pFile) != 0) { // a network file system may tell of a failed write only now
        return OutputStatus::Failed;
    }
    m_bOpen = false;
    const ReplaceFinish eDone = ReplaceFileFinish(&m_stFile, true);
    errno = m_stFile.nErrno;
    switch (eDone) {
    case kReplaceDone: return OutputStatus::Ok;
    case kReplaceOntoInput: return OutputStatus::IsInput;
    default: return OutputStatus::Failed;
    }
}

} // namespace Varnel
