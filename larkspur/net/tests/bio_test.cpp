/*
 * Tests that readFileToBio copies a core::IFile whole into an OpenSSL memory BIO, that
 * rereadFileToBio starts again at the first byte, and that a read which throws leaves the BIO
 * pointer null. StringFile serves its bytes from a string and throws once its position reaches
 * failAfter.
 */
#include "certificates.h"

#include "core/exception.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>

namespace {

// A file over a string that can be told to fail after some bytes.
class StringFile : public core::IFile {
public:
    explicit StringFile(std::string data, size_t failAfter = std::string::npos)
        : m_data(std::move(data)), m_failAfter(failAfter)
    {
    }
    std::wstring name() override { return L"mem"; }
    uint64_t read(void* out, uint64_t length) override
    {
        // The check comes before any copy, so a read starting at or past failAfter throws; with
        // npos no read ever does.
        if (m_pos >= m_failAfter)
            throw core::Exception(L"read failed");
        // At the end m_pos equals the size, so n is zero and the reader sees end of file.
        const size_t n = std::min<size_t>(length, m_data.size() - m_pos);
        std::memcpy(out, m_data.data() + m_pos, n);
        m_pos += n;
        return n;
    }
    uint64_t write(const void*, uint64_t) override { return 0; }
    void flush() override {}
    // Only absolute positioning is honoured; the origin argument is ignored.
    uint64_t seek(int64_t offset, int) override { return m_pos = static_cast<size_t>(offset); }
    uint64_t setEnd() override { return m_pos; }
    void close() override {}

private:
    std::string m_data;
    size_t m_failAfter;
    size_t m_pos = 0;
};

std::string bioText(BIO* bio)
{
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    return std::string(p, static_cast<size_t>(n));
}

TEST(FileToBio, ReadsWholeFilesAndRereadsFromTheStart)
{
    // 3 * 4096 + 17 = 12305 bytes, so the data does not end on a 4096-byte boundary, and i % 253
    // puts zero bytes in the middle.
    std::string big(3 * 4096 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i % 253);
    auto file = core::FilePtr(new StringFile(big));
    ossl::BioPtr bio;
    readFileToBio(*file, bio);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bioText(bio.get()), big);
    ASSERT_TRUE(rereadFileToBio(file, bio));
    EXPECT_EQ(bioText(bio.get()), big) << "a second read starts again at the first byte";
    EXPECT_FALSE(rereadFileToBio(core::FilePtr(), bio));

    bio.reset();
    StringFile empty("");
    readFileToBio(empty, bio);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(bioText(bio.get()), "");
}

TEST(FileToBio, AFailingFileLeavesNoBio)
{
    StringFile broken(std::string(10000, 'x'), 4096);
    ossl::BioPtr bio(BIO_new(BIO_s_mem()));
    EXPECT_THROW(readFileToBio(broken, bio), core::Exception);
    // The BIO handed in is not kept: the pointer ends null even though it held a BIO before the
    // call.
    EXPECT_EQ(bio, nullptr);
}

}  // namespace
